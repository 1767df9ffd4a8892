#include "platform/mcp/client_session.hpp"


#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "host/logging.hpp"
#include "host/sync.hpp"

namespace mcp {

namespace {

host::Logger& client_session_logger() {
  static host::Logger& l = host::get_logger("mcp.client_session");
  return l;
}

struct Pending {
  host::AsyncEvent done;
  std::optional<host::JsonObject> result;
  std::exception_ptr error;
};

std::optional<std::int64_t> numeric_id(const host::Json& id) {
  if (id.is_int64()) return id.as_int64();
  if (id.is_uint64()) return static_cast<std::int64_t>(id.as_uint64());
  if (id.is_string()) {
    // Some peers echo ids as text; ours are always numbers.
    try {
      std::size_t used = 0;
      std::int64_t v = std::stoll(std::string(id.as_string()), &used);
      if (used == id.as_string().size()) return v;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

}  // namespace

struct ClientSession::State : std::enable_shared_from_this<ClientSession::State> {
  std::shared_ptr<ReadStream> read;
  // The read stream when it is a queue the transport fills (most are): replies are taken from it
  // by the requests themselves.
  MessageQueue* queue = nullptr;
  std::shared_ptr<WriteStream> write;
  ClientSessionOptions options;
  std::int64_t next_id = 0;
  std::unordered_map<std::int64_t, std::shared_ptr<Pending>> pending;
  host::TaskHandle<void> reader;
  bool closed = false;
  std::exception_ptr close_error;
  std::optional<InitializeResult> init_result;

  void close_with(std::exception_ptr error) {
    if (closed) return;
    closed = true;
    close_error = error;
    auto waiting = std::move(pending);
    pending.clear();
    for (auto& [id, p] : waiting) {
      p->error = error;
      p->done.set();
    }
  }

  // The call waiting for a reply under `id`, no longer waiting; nullptr when none is.
  std::shared_ptr<Pending> take_pending(const host::Json& id) {
    auto known = numeric_id(id);
    auto it = known ? pending.find(*known) : pending.end();
    if (it == pending.end()) return nullptr;
    auto p = it->second;
    pending.erase(it);
    return p;
  }

  void dispatch(host::JsonObject message) {
    switch (message_kind(message)) {
      case MessageKind::Response:
      case MessageKind::Error: {
        auto p = take_pending(message.at("id"));
        if (!p) {
          client_session_logger().debug("Ignoring a reply to an unknown request id {}", host::to_json_text(message.at("id")));
          return;
        }
        if (host::Json* result = host::find(message, "result"); result && result->is_object()) {
          // The message is ours: its result is taken, not copied.
          p->result = std::move(result->as_object());
        } else if (const host::Json* error = host::find(message, "error")) {
          p->error = std::make_exception_ptr(McpError(ErrorData::from_json(*error)));
        } else {
          p->error = std::make_exception_ptr(McpError(ErrorCode::INVALID_REQUEST, "Malformed reply from the server"));
        }
        p->done.set();
        return;
      }
      case MessageKind::Request:
        answer_server_request(std::move(message));
        return;
      case MessageKind::Notification:
        if (options.on_notification) {
          try {
            options.on_notification(message);
          } catch (const std::exception& e) {
            client_session_logger().warning("Notification handler failed: {}", e.what());
          }
        }
        return;
      case MessageKind::Invalid:
        // A reply framed wrongly still answers its call: failed now, it does not wait for its
        // time-out.
        if (const host::Json* id = reply_id_of_invalid(message)) {
          if (auto p = take_pending(*id)) {
            p->error = std::make_exception_ptr(McpError(
                ErrorCode::INVALID_REQUEST,
                has_jsonrpc_version(message)
                    ? "Malformed reply from the server"
                    : "Invalid reply from the server: not a JSON-RPC 2.0 message (\"jsonrpc\" must be \"2.0\")"));
            p->done.set();
            return;
          }
        }
        client_session_logger().debug("Ignoring a message that is not JSON-RPC");
        return;
    }
  }

  // The client offers no capabilities beyond ping; anything else is answered as unknown.
  void answer_server_request(host::JsonObject request) {
    std::string method(host::as_string_view(request.at("method")));
    host::JsonObject reply =
        method == "ping" ? make_response(request.at("id"), host::JsonObject{})
                         : make_error_response(request.at("id"), ErrorData{ErrorCode::METHOD_NOT_FOUND,
                                                                           "Method not found", std::nullopt});
    host::co_spawn_detached(host::current_executor(), send_quietly(shared_from_this(), std::move(reply)));
  }

  static host::Task<void> send_quietly(std::shared_ptr<State> self, host::JsonObject message) {
    if (self->closed) co_return;
    try {
      co_await self->write->send(std::move(message));
    } catch (const std::exception& e) {
      client_session_logger().debug("Could not send a message to the server: {}", e.what());
    }
  }

  static host::Task<void> read_loop(std::shared_ptr<State> self) {
    try {
      while (auto message = co_await self->read->receive()) self->dispatch(std::move(*message));
      self->close_with(std::make_exception_ptr(McpError(ErrorCode::CONNECTION_CLOSED, "Connection closed")));
    } catch (const host::CancelledError&) {
      self->close_with(std::make_exception_ptr(McpError(ErrorCode::CONNECTION_CLOSED, "Connection closed")));
      throw;
    } catch (const std::exception& e) {
      self->close_with(std::make_exception_ptr(McpError(
          ErrorData{ErrorCode::CONNECTION_CLOSED, std::string("Connection closed: ") + e.what(), std::nullopt},
          std::current_exception())));
    }
  }

  static host::Task<void> send_and_wait(std::shared_ptr<State> self, host::JsonObject message,
                                        std::shared_ptr<Pending> p) {
    try {
      co_await self->write->send(std::move(message));
    } catch (const host::TimeoutError& e) {
      // Keep a transport's own time-out apart from the bound of the request.
      throw host::ConnectionError(std::string("Transport timed out: ") + e.what(), std::current_exception());
    }
    // A transport that answers a request in its own exchange (a streamable-HTTP POST) has queued
    // the reply by now: dispatched here, it costs neither the reader's turn nor this call's
    // wake-up. Anything queued before it is left to the reader, in order.
    if (self->queue && !self->closed) {
      while (!p->done.is_set()) {
        auto reply = self->queue->take_reply();
        if (!reply) break;
        self->dispatch(std::move(*reply));
      }
    }
    co_await p->done.wait();
  }

  void forget(std::int64_t id, std::string_view reason) {
    if (pending.erase(id) == 0 || closed) return;
    host::co_spawn_detached(host::current_executor(),
                            send_quietly(shared_from_this(),
                                         make_notification("notifications/cancelled",
                                                           host::JsonObject{{"requestId", id}, {"reason", reason}})));
  }
};

ClientSession::ClientSession(std::shared_ptr<ReadStream> read, std::shared_ptr<WriteStream> write,
                             ClientSessionOptions options)
    : state_(std::make_shared<State>()) {
  state_->read = std::move(read);
  state_->queue = dynamic_cast<MessageQueue*>(state_->read.get());
  state_->write = std::move(write);
  state_->options = std::move(options);
}

ClientSession::~ClientSession() {
  if (state_->reader.valid() && !state_->reader.done()) state_->reader.cancel();
}

host::Task<void> ClientSession::enter() {
  if (!state_->reader.valid()) state_->reader = host::create_task(State::read_loop(state_));
  co_return;
}

host::Task<void> ClientSession::exit() {
  auto st = state_;
  st->close_with(std::make_exception_ptr(McpError(ErrorCode::CONNECTION_CLOSED, "Connection closed")));
  st->write->close();
  if (st->reader.valid() && !st->reader.done()) {
    st->reader.cancel();
    co_await st->reader.state()->wait(false);
  }
  st->reader.exception();  // retrieved: its end is the session's end
}

bool ClientSession::is_closed() const noexcept { return state_->closed; }

const std::optional<InitializeResult>& ClientSession::initialize_result() const noexcept {
  return state_->init_result;
}

host::Task<host::JsonObject> ClientSession::send_request(std::string method, std::optional<host::JsonObject> params,
                                                         std::optional<double> timeout) {
  auto st = state_;
  if (st->closed) std::rethrow_exception(st->close_error);
  std::int64_t id = ++st->next_id;
  auto p = std::make_shared<Pending>();
  st->pending.emplace(id, p);
  host::JsonObject message = make_request(id, method, std::move(params));
  if (!timeout) timeout = st->options.read_timeout;
  const auto bound_ends = timeout ? std::chrono::steady_clock::now() +
                                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                            std::chrono::duration<double>(*timeout))
                                  : std::chrono::steady_clock::time_point::max();
  try {
    if (timeout)
      co_await host::wait_for(State::send_and_wait(st, std::move(message), p), *timeout);
    else
      co_await State::send_and_wait(st, std::move(message), p);
  } catch (const host::TimeoutError&) {
    st->forget(id, "Request timed out");
    throw McpError(ErrorCode::REQUEST_TIMEOUT,
                   fmt::format("Timed out while waiting for response to {}. Waited {} seconds.", method, *timeout));
  } catch (const host::CancelledError&) {
    st->forget(id, "Request cancelled");
    throw;
  } catch (const DroppedRequestError&) {
    // A cancellation ended the wait of a request that its server had dropped, so nothing goes to
    // the server. The bound's timer fires no sooner than the bound's end: a cancellation before
    // it was the caller's, and stays one, so that the caller's run stops rather than go on with
    // an error.
    st->pending.erase(id);
    if (std::chrono::steady_clock::now() < bound_ends) throw host::CancelledError();
    throw;
  } catch (...) {
    st->pending.erase(id);
    throw;
  }
  if (p->error) std::rethrow_exception(p->error);
  co_return std::move(*p->result);
}

host::Task<void> ClientSession::send_notification(std::string method, std::optional<host::JsonObject> params) {
  if (state_->closed) std::rethrow_exception(state_->close_error);
  co_await state_->write->send(make_notification(method, std::move(params)));
}

host::Task<InitializeResult> ClientSession::initialize() {
  host::JsonObject params{{"protocolVersion", state_->options.protocol_version},
                          {"capabilities", host::JsonObject{}},
                          {"clientInfo", state_->options.client_info.to_json()}};
  InitializeResult result = InitializeResult::from_json(co_await send_request("initialize", std::move(params)));
  if (!is_supported_protocol_version(result.protocolVersion))
    throw host::RuntimeError("Unsupported protocol version from the server: " + result.protocolVersion);
  co_await send_notification("notifications/initialized");
  state_->init_result = result;
  co_return result;
}

host::Task<void> ClientSession::send_ping() { (void)co_await send_request("ping", std::nullopt); }

namespace {

// Follows nextCursor until the last page; a cursor the server repeats ends the walk, so that a
// faulty server cannot keep the client listing forever.
template <class Result, class Append>
host::Task<Result> list_all(ClientSession& session, std::string method, Append append) {
  Result all;
  std::unordered_set<std::string> seen;
  std::optional<std::string> cursor;
  while (true) {
    std::optional<host::JsonObject> params;
    if (cursor) params = host::JsonObject{{"cursor", *cursor}};
    Result page = Result::from_json(co_await session.send_request(method, std::move(params)));
    append(all, page);
    if (!page.nextCursor || page.nextCursor->empty()) break;
    if (!seen.insert(*page.nextCursor).second) {
      client_session_logger().warning("Server repeated the cursor of {}; stopping the listing", method);
      break;
    }
    cursor = page.nextCursor;
  }
  co_return all;
}

}  // namespace

host::Task<ListToolsResult> ClientSession::list_tools() {
  co_return co_await list_all<ListToolsResult>(*this, "tools/list", [](ListToolsResult& all, ListToolsResult& page) {
    for (auto& t : page.tools) all.tools.push_back(std::move(t));
  });
}

host::Task<ListResourcesResult> ClientSession::list_resources() {
  co_return co_await list_all<ListResourcesResult>(
      *this, "resources/list", [](ListResourcesResult& all, ListResourcesResult& page) {
        for (auto& r : page.resources) all.resources.push_back(std::move(r));
      });
}

host::Task<CallToolResult> ClientSession::call_tool(std::string name, host::JsonObject arguments,
                                                    std::optional<double> read_timeout) {
  host::JsonObject params{{"name", name}, {"arguments", std::move(arguments)}};
  co_return CallToolResult::from_json(co_await send_request("tools/call", std::move(params), read_timeout));
}

host::Task<ReadResourceResult> ClientSession::read_resource(std::string uri) {
  host::JsonObject params{{"uri", uri}};
  co_return ReadResourceResult::from_json(co_await send_request("resources/read", std::move(params)));
}

}  // namespace mcp
