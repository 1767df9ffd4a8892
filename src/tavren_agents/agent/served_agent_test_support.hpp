// For tests of agents served over A2A: the card of a served agent, the agent served on loopback as
// to_a2a sets it up, one streamed message to it, an event loop of a caller's own that the test
// ends while the agent is served, and a quiet log for tests of what threads share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "host/codec.hpp"
#include "host/logging.hpp"
#include "host/loop_tasks.hpp"
#include "host/task.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "platform/a2a/client.hpp"
#include "platform/a2a/helpers.hpp"
#include "tavren_agents/agent/base_agent.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::agent::testing {

inline ::a2a::AgentCard served_card(std::string url, std::string name = "served",
                                  std::string description = "A served agent.") {
  ::a2a::AgentCard card;
  card.name = std::move(name);
  card.description = std::move(description);
  card.version = "1";
  card.url = std::move(url);
  card.capabilities.streaming = true;
  card.default_input_modes = {"text"};
  card.default_output_modes = {"text"};
  return card;
}

// The agent served as to_a2a sets it up (on its io threads), listening on loopback. Made inside a
// task on `loop`; stop() before it goes.
class ServedAgent {
 public:
  ServedAgent(host::Executor loop, BaseAgent& agent, ToA2AOptions options = {}, double shutdown_timeout = 5.0) {
    A2AWebApplication app = agent.to_a2a(served_card("http://127.0.0.1:1/"), std::move(options));
    server_ = std::make_unique<net::HttpServer>(
        std::move(loop), net::ServerOptions{.shutdown_timeout = shutdown_timeout, .io_threads = app.io_threads});
    server_->add_routes(std::move(app.routes));
    server_->listen("127.0.0.1", 0);
  }

  ::a2a::A2AClient client() const { return ::a2a::A2AClient(net::HttpClient(), server_->base_url() + "/"); }
  std::uint16_t port() const { return server_->port(); }
  host::Task<void> stop() { co_await server_->stop(); }

 private:
  std::unique_ptr<net::HttpServer> server_;
};

// To serve on `io_threads` threads.
inline ToA2AOptions on_io_threads(unsigned io_threads) {
  ToA2AOptions options;
  options.io_threads = io_threads;
  return options;
}

struct StreamedAnswer {
  ::a2a::TaskState state = ::a2a::TaskState::unknown;
  // The text of the last artifact chunk.
  std::string text;
};

// One streamed message to the served agent, on a connection of its own while the stream lasts.
inline host::Task<StreamedAnswer> stream_message(::a2a::A2AClient client, int id, std::string text) {
  ::a2a::MessageSendParams params;
  params.message.role = ::a2a::Role::user;
  params.message.parts.push_back(::a2a::TextPart{std::move(text), {}});
  params.message.message_id = host::uuid4();
  auto stream = client.send_message_streaming({id, std::move(params)});
  StreamedAnswer answer;
  while (auto response = co_await stream.next()) {
    if (!response->is_success()) co_return StreamedAnswer{::a2a::TaskState::unknown, "error"};
    if (auto* status = std::get_if<::a2a::TaskStatusUpdateEvent>(&*response->result)) answer.state = status->status.state;
    if (auto* artifact = std::get_if<::a2a::TaskArtifactUpdateEvent>(&*response->result); artifact && artifact->last_chunk)
      for (const auto& piece : ::a2a::get_text_parts(artifact->artifact.parts)) answer.text = piece;
  }
  co_return answer;
}

// Awaits `task` into `out`: for host::run_on, which runs tasks without a result.
template <class T>
host::Task<void> store_result(host::Task<T> task, T& out) {
  out = co_await std::move(task);
}

// A loop run by a thread of its own, as a caller's loop around arun is; end() ends it the way such
// a loop ends, with what still runs there cancelled, and destroys it.
class CallerLoop {
 public:
  CallerLoop()
      : context_(std::make_unique<boost::asio::io_context>(1)),
        guard_(boost::asio::make_work_guard(*context_)),
        thread_([context = context_.get()] { context->run(); }) {}
  CallerLoop(const CallerLoop&) = delete;
  CallerLoop& operator=(const CallerLoop&) = delete;
  ~CallerLoop() { end(); }

  host::Executor executor() { return context_->get_executor(); }

  // Blocks until the loop is gone.
  void end() {
    if (!context_) return;
    boost::asio::post(*context_, [context = context_.get()] { host::detail::cancel_loop_tasks(*context); });
    guard_.reset();
    thread_.join();
    context_.reset();
  }

 private:
  std::unique_ptr<boost::asio::io_context> context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Keeps the log at warnings while it lives. Every record written takes the handlers' lock, which
// orders what two threads do before and after it: a test of what served runs share keeps that
// order out of the way, as a server that logs warnings only does.
class QuietLogs {
 public:
  QuietLogs() : root_(utils::LoggerManager::instance().get_logger()), level_(root_.level()) {
    root_.set_level(host::LogLevel::WARNING);
  }
  QuietLogs(const QuietLogs&) = delete;
  QuietLogs& operator=(const QuietLogs&) = delete;
  ~QuietLogs() { root_.set_level(level_); }

 private:
  host::Logger& root_;
  int level_;
};

}  // namespace tavren_agents::agent::testing
