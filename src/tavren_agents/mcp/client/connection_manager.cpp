#include "tavren_agents/mcp/client/connection_manager.hpp"

#include <algorithm>
#include <cctype>

#include "host/errors.hpp"
#include "platform/mcp/session_end.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::mcp::client {

namespace {

host::Logger& connection_manager_logger() {
  static host::Logger& l =
      utils::LoggerManager::instance().get_logger("tavren_agents.mcp.client.connection_manager");
  return l;
}

std::string text_or_na(const tavren_tools::MCPConfiguration& config, std::string_view key) {
  const host::Json* v = config.find(key);
  if (!v) return "N/A";
  if (v->is_string()) return std::string(v->as_string());
  return host::to_json_text(*v);
}

}  // namespace

// One run: everything from one start() to the end of the task it created.
struct MCPConnectionManager::Run {
  // Copies of what the background task needs, so that it never reaches back into the manager.
  std::string server_name;
  tavren_tools::MCPConfiguration config;
  std::string transport_type;
  // The manager's retry settings, read where they are used: "max_retries" when the attempts
  // begin, "initial_retry_delay" when the first retry is due.
  host::Json max_retries;
  host::Json initial_retry_delay;
  Handshake handshake;
  // Made by the transport as part of connecting (see Transport::handshake).
  bool handshake_made = false;
  host::TaskHandle<void> task;
  std::optional<StreamPair> connection;
  std::unique_ptr<Transport> transport;
  host::AsyncEvent stop_event;
  host::AsyncEvent ready_event;
  host::AsyncEvent done_event;
  // Set by stop() and by a connection that breaks; the task waits for it once connected.
  host::AsyncEvent wake_event;
  std::exception_ptr exception;
  // Whether the close waits for the DELETE that ends a streamable-HTTP session: as the stop that
  // asked for the close has it (::mcp::session_ends_awaited), for the close runs in this run's task.
  bool session_end_awaited = true;
};

const std::map<std::string, std::string_view, std::less<>>& MCPConnectionManager::TRANSPORT_ALIASES() {
  static const std::map<std::string, std::string_view, std::less<>> aliases{
      {"http", TransportType::HTTP},
      {"streamable-http", TransportType::HTTP},
      {"sse", TransportType::SSE},
      {"stdio", TransportType::STDIO}};
  return aliases;
}

MCPConnectionManager::MCPConnectionManager(std::string server_name, tavren_tools::MCPConfiguration config)
    : server_name(std::move(server_name)),
      config(std::move(config)),
      max_retries(this->config.get("max_retries", 3)),
      initial_retry_delay(this->config.get("initial_retry_delay", 1.0)) {}

MCPConnectionManager::~MCPConnectionManager() {
  if (run_ && run_->task.valid() && !run_->task.done()) run_->task.cancel();
}

std::string MCPConnectionManager::_auto_detect_transport_type() {
  if (config.contains("command")) return std::string(TransportType::STDIO);
  if (config.contains("url")) {
    const host::Json& url = config.at("url");
    if (!url.is_string()) throw host::TypeError("The \"url\" setting must be text");
    std::string_view u = url.as_string();
    return std::string(u.size() >= 4 && u.substr(u.size() - 4) == "/sse" ? TransportType::SSE : TransportType::HTTP);
  }
  return std::string(TransportType::STDIO);
}

std::string MCPConnectionManager::_get_transport_type() {
  host::Json value = config.get("transport", "");
  if (!value.is_string()) throw host::TypeError("The \"transport\" setting must be text");
  std::string name(value.as_string());
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
    return c == '_' ? '-' : static_cast<char>(std::tolower(c));
  });
  const auto& aliases = transport_aliases();
  if (auto it = aliases.find(name); it != aliases.end()) return std::string(it->second);
  if (!name.empty())
    connection_manager_logger().warning("Unknown explicit transport '{}'. Falling back to auto-detection.", name);
  return _auto_detect_transport_type();
}

void MCPConnectionManager::_prepare(Run& run) {
  transport_type = _get_transport_type();
  run.transport_type = *transport_type;
  run.max_retries = max_retries;
  run.initial_retry_delay = initial_retry_delay;
}

host::Task<void> MCPConnectionManager::_establish_connection(std::shared_ptr<Run> run) {
  const std::string& server_name = run->server_name;
  // A URL may carry a password in its user part or a key in its query: the line shows neither.
  connection_manager_logger().info("Establishing connection to {} via {} (URL: {}, Command: {})", server_name, run->transport_type,
                url_for_log(text_or_na(run->config, "url")), text_or_na(run->config, "command"));
  if (!run->max_retries.is_int64() && !run->max_retries.is_uint64())
    throw host::TypeError("The \"max_retries\" setting must be an integer");
  // Zero or fewer retries still makes the one attempt: a run must end with an outcome.
  const std::int64_t attempts = std::max<std::int64_t>(1, run->max_retries.to_number<std::int64_t>());
  std::optional<double> delay;
  for (std::int64_t attempt = 0; attempt < attempts; ++attempt) {
    std::exception_ptr failure;
    try {
      run->transport = create_transport(server_name, run->config, run->transport_type);
      run->transport->handshake = run->handshake;
      TransportConnection c = co_await run->transport->connect();
      run->connection = StreamPair{std::move(c.read), std::move(c.write)};
      run->handshake_made = c.handshake_made;
      // A connection that breaks later ends the run (see _connection_task): held as connected, it
      // would keep its session from ever connecting again. Until the task's turn comes,
      // is_connected asks the transport itself.
      std::weak_ptr<Run> weak = run;
      if (c.ctx) c.ctx->on_lost([weak] {
        if (auto r = weak.lock()) r->wake_event.set();
      });
      connection_manager_logger().info("Connection established on attempt {}", attempt + 1);
      co_return;
    } catch (const host::ValueError&) {
      throw;
    } catch (const HandshakeFailedError&) {
      throw;  // the server answered: another attempt would be answered the same
    } catch (const std::exception& e) {
      connection_manager_logger().warning("Connection attempt {} failed: {}", attempt + 1, e.what());
      failure = std::current_exception();
    }
    if (attempt < attempts - 1) {
      if (!delay) {
        if (!run->initial_retry_delay.is_number())
          throw host::TypeError("The \"initial_retry_delay\" setting must be a number of seconds");
        delay = run->initial_retry_delay.to_number<double>();
      }
      co_await host::sleep(*delay);
      *delay *= 2;
      continue;
    }
    throw host::ConnectionError("Failed to establish connection to " + server_name + " after " +
                                    std::to_string(attempts) + " attempts: " + host::describe(failure),
                                failure);
  }
}

void MCPConnectionManager::_fail_run(Run& run, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    connection_manager_logger().error(host::LogOptions{.exc_info = error}, "Connection failed for {}: {}", run.server_name, e.what());
  }
  run.exception = std::move(error);
  run.ready_event.set();
}

host::Task<void> MCPConnectionManager::_connection_task(std::shared_ptr<Run> run) {
  std::exception_ptr cancelled;
  try {
    co_await _establish_connection(run);
    run->ready_event.set();
    co_await run->wake_event.wait();
  } catch (const host::CancelledError&) {
    cancelled = std::current_exception();
  } catch (const std::exception&) {
    _fail_run(*run, std::current_exception());
  }
  if (run->transport) {
    (void)::mcp::session_ends_awaited.set(run->session_end_awaited);
    try {
      co_await run->transport->close();
    } catch (const host::CancelledError&) {
      cancelled = std::current_exception();
    }
  }
  run->connection.reset();
  if (!run->ready_event.is_set()) {
    // The run ended before it had an outcome: a waiting start() must not wait forever.
    run->exception = std::make_exception_ptr(
        host::ConnectionError("Connection to " + run->server_name + " ended before it was established"));
    run->ready_event.set();
  }
  run->done_event.set();
  connection_manager_logger().debug("Connection manager cleanup complete for {}", run->server_name);
  if (cancelled) std::rethrow_exception(cancelled);
}

host::Task<StreamPair> MCPConnectionManager::start(Handshake handshake) {
  if (run_ && run_->task.valid() && !run_->task.done()) co_await stop();
  auto run = std::make_shared<Run>();
  run->server_name = server_name;
  run->config = config;
  run->handshake = std::move(handshake);
  run_ = run;
  connection_manager_logger().debug("Starting connection manager for {}", server_name);
  try {
    _prepare(*run);
  } catch (const std::exception&) {
    // A transport that cannot be chosen fails the run before any attempt, without a retry.
    _fail_run(*run, std::current_exception());
    run->done_event.set();
    std::rethrow_exception(run->exception);
  }
  run->task = host::create_task(_connection_task(run));
  co_await run->ready_event.wait();
  if (run->exception) std::rethrow_exception(run->exception);
  StreamPair streams = *run->connection;
  // A stdio or SSE connection reached its server without the handshake, which follows it here.
  if (run->handshake && !run->handshake_made) co_await run->handshake(streams.read, streams.write);
  co_return streams;
}

host::Task<void> MCPConnectionManager::stop() {
  connection_manager_logger().debug("Stopping connection manager for {}", server_name);
  auto run = run_;
  if (!run || !run->task.valid()) co_return;
  if (!run->task.done()) {
    run->session_end_awaited = ::mcp::session_ends_awaited.get();
    run->stop_event.set();
    run->wake_event.set();
    // A run still making its attempts has nothing to close gracefully, and an attempt may wait the
    // server's whole time-out (a streamable-HTTP handshake): it is cancelled at once, and its
    // clean-up closes what the attempt opened.
    if (!run->ready_event.is_set()) run->task.cancel();
    bool timed_out = false;
    try {
      co_await host::wait_for(run->task.state()->wait(false), stop_timeout());
    } catch (const host::TimeoutError&) {
      timed_out = true;
    }
    if (timed_out) {
      run->task.cancel();
      co_await run->task.state()->wait(false);
      connection_manager_logger().warning("Connection manager for {} did not stop gracefully", server_name);
    }
  }
  (void)run->task.exception();
  if (!run->done_event.is_set()) {
    // The task was cancelled before its body ran: nothing was opened.
    if (!run->ready_event.is_set()) {
      run->exception = std::make_exception_ptr(host::ConnectionError("Connection to " + server_name + " was stopped"));
      run->ready_event.set();
    }
    run->done_event.set();
  }
  co_await run->done_event.wait();
}

bool MCPConnectionManager::is_connected() const {
  if (!run_ || !run_->connection || !run_->task.valid() || run_->task.done() || run_->stop_event.is_set()) return false;
  const ::mcp::ClientTransport* ctx = run_->transport ? run_->transport->ctx() : nullptr;
  return !(ctx && ctx->is_lost());
}

}  // namespace tavren_agents::mcp::client
