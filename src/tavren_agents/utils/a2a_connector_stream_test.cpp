// The connector's stream against A2A servers on loopback: an event it cannot read or handle, and a
// JSON-RPC error answer, end the stream with an error chunk that carries the cause; every call
// opens a connection of its own and closes it at its end.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <functional>
#include <optional>

#include "net/connection_pool.hpp"
#include "net/http_server.hpp"
#include "net/testing/async_test.hpp"
#include "net/testing/connection_counter.hpp"
#include "platform/a2a/application.hpp"
#include "platform/a2a/task_updater.hpp"
#include "platform/a2a/testing/scripted_executor.hpp"
#include "tavren_agents/utils/a2a_connector.hpp"

namespace tavren_agents::utils {
namespace {

host::JsonObject bad_tool_info() { return host::JsonObject{{"tool_info", {{"tool_calls", "not a list"}}}}; }

// Sends one status update the connector cannot read, then one it can.
class MalformedThenFine : public a2a::AgentExecutor {
 public:
  host::Task<void> execute(a2a::RequestContext& context, a2a::EventQueue& queue) override {
    a2a::TaskUpdater updater(queue, *context.task_id, *context.context_id);
    a2a::Message first = updater.new_agent_message(a2a::testing::text_parts("unreadable"));
    host::JsonObject metadata = bad_tool_info();
    co_await updater.update_status(a2a::TaskState::working, std::move(first), false, std::nullopt, std::move(metadata));
    a2a::Message second = updater.new_agent_message(a2a::testing::text_parts("fine"));
    co_await updater.update_status(a2a::TaskState::working, std::move(second));
    co_await updater.complete();
  }
  host::Task<void> cancel(a2a::RequestContext&, a2a::EventQueue&) override { co_return; }
};

a2a::AgentCard card_at(std::string url) {
  a2a::AgentCard card;
  card.name = "local";
  card.description = "test";
  card.version = "1";
  card.url = std::move(url);
  card.capabilities.streaming = true;
  return card;
}

// Streams `text` (with `options`) to a fresh server running `executor`, after `before` (the same
// text and options) ran to its end on it when given; returns every chunk of the last stream.
std::vector<host::JsonObject> stream_from(std::shared_ptr<a2a::AgentExecutor> executor, std::string text,
                                          host::JsonObject options, bool before = false) {
  return host::run_blocking([&]() -> host::Task<std::vector<host::JsonObject>> {
    net::HttpServer server(co_await boost::asio::this_coro::executor);
    server.listen("127.0.0.1", 0);
    a2a::AgentCard card = card_at(server.base_url() + "/");
    auto handler = std::make_shared<a2a::DefaultRequestHandler>(executor, std::make_shared<a2a::InMemoryTaskStore>());
    server.add_routes(a2a::A2AApplication(card, handler).routes());
    if (before) {
      auto first = A2AConnector::astream_to_agent(card, host::Json(text), options);
      while (co_await first.next()) {
      }
    }
    std::vector<host::JsonObject> out;
    auto chunks = A2AConnector::astream_to_agent(card, host::Json(text), options);
    while (auto chunk = co_await chunks.next()) out.push_back(std::move(*chunk));
    co_await server.stop();
    co_return out;
  }());
}

// Streams "go" to a server whose one route answers with `events` as its event stream.
std::vector<host::JsonObject> stream_raw(std::vector<std::string> events) {
  return host::run_blocking([&]() -> host::Task<std::vector<host::JsonObject>> {
    net::HttpServer server(co_await boost::asio::this_coro::executor);
    server.listen("127.0.0.1", 0);
    server.add_route(net::Route{"POST", "/", [events](net::ServerRequest&) -> host::Task<net::ServerResponse> {
                                  co_return net::ServerResponse::sse(host::make_generator<net::SseEvent>(
                                      [events](host::Yield<net::SseEvent> yield) -> host::Task<> {
                                        for (const auto& data : events) {
                                          net::SseEvent event{.data = data};
                                          co_await yield(std::move(event));
                                        }
                                      }));
                                }});
    std::vector<host::JsonObject> out;
    auto chunks = A2AConnector::astream_to_agent(card_at(server.base_url() + "/"), host::Json("go"), {});
    while (auto chunk = co_await chunks.next()) out.push_back(std::move(*chunk));
    co_await server.stop();
    co_return out;
  }());
}

// The contents of the chunks, each error chunk checked whole and shown as "error: <content>".
std::vector<std::string> contents(const std::vector<host::JsonObject>& chunks) {
  std::vector<std::string> out;
  for (const auto& chunk : chunks) {
    std::string content(chunk.at("content").as_string());
    if (chunk.at("status") != host::Json("error")) {
      out.push_back(content);
      continue;
    }
    EXPECT_FALSE(content.empty());
    host::JsonObject expected{{"status", "error"}, {"task_state", "failed"}, {"content", content},
                              {"task_id", ""},     {"context_id", ""},      {"final", true},
                              {"artifacts", host::JsonArray{}}, {"error_type", "client_side_exception"}};
    EXPECT_EQ(chunk, expected);
    out.push_back("error: " + content);
  }
  return out;
}

TEST(A2AConnectorStream, AnEventItCannotReadOrHandleEndsTheStreamWithTheErrorChunk) {
  auto handled = contents(stream_from(std::make_shared<MalformedThenFine>(), "go", {}));
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_TRUE(handled[0].starts_with("error: ")) << handled[0];

  const std::string readable =
      R"J({"jsonrpc":"2.0","id":1,"result":{"kind":"status-update","taskId":"t","contextId":"c","final":false,)J"
      R"J("status":{"state":"working","message":{"kind":"message","role":"agent","messageId":"m","parts":[{"kind":"text","text":"first"}]}}}})J";
  auto read = contents(stream_raw({readable, "{not json", readable}));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0], "first");
  EXPECT_TRUE(read[1].starts_with("error: ")) << read[1];
}

TEST(A2AConnectorStream, JsonRpcErrorBecomesTheErrorChunk) {
  // A client-chosen task id starts a task; once that task is over, a further message to it is
  // refused with a JSON-RPC error.
  host::JsonObject options{{"task_id", "finished-task"}};
  auto chunks = stream_from(std::make_shared<a2a::testing::ScriptedExecutor>(), "work", options, true);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].at("status"), host::Json("error"));
  EXPECT_EQ(chunks[0].at("content"),
            host::Json("JSON-RPC error -32602: Task finished-task is in terminal state: completed"));
}

// Every call opens a connection of its own and closes it at its end, whichever way it is made and
// however it ends: none is left for the next call, which could otherwise write its request on one
// the agent has just closed.
TEST(A2AConnectorConnections, EachCallOpensAndClosesItsOwn) {
  net::testing::run([]() -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    // Idle connections kept longer than the waits below, so that one left in the pool shows.
    net::PoolLimits limits = net::ConnectionPool::of(executor).limits();
    limits.idle_timeout = 60;
    net::ConnectionPool::of(executor).set_limits(limits);
    net::HttpServer server(executor);
    server.listen("127.0.0.1", 0);
    auto handler = std::make_shared<a2a::DefaultRequestHandler>(std::make_shared<a2a::testing::ScriptedExecutor>(),
                                                                std::make_shared<a2a::InMemoryTaskStore>());
    server.add_routes(a2a::A2AApplication(card_at(server.base_url() + "/"), handler).routes());
    net::testing::ConnectionCounter counter(executor, server.port());
    const a2a::AgentCard card = card_at(counter.base_url() + "/");

    struct Call {
      const char* name;
      int calls;                                       // connector calls it makes
      std::function<host::Task<std::string>()> run;   // the content of the last answer
    };
    auto streamed = [&]() -> host::Task<std::string> {
      std::vector<host::JsonObject> chunks = co_await net::testing::collect(A2AConnector::astream_to_agent(card, "hi"));
      co_return chunks.empty() ? "" : std::string(chunks.back().at("content").as_string());
    };
    auto sent = [&]() -> host::Task<std::string> {
      host::JsonObject result = co_await A2AConnector::asend_to_agent(card, "hi");
      co_return std::string(result.at("content").as_string());
    };
    // Off this loop, which serves the agent and the relay.
    auto sent_blocking = [&]() -> host::Task<std::string> {
      host::JsonObject result = co_await host::to_thread([&] { return A2AConnector::send_to_agent(card, "hi"); });
      co_return std::string(result.at("content").as_string());
    };
    auto closed_after_first_chunk = [&]() -> host::Task<std::string> {
      auto chunks = A2AConnector::astream_to_agent(card, "hi");
      std::optional<host::JsonObject> first = co_await chunks.next();
      co_await chunks.close();
      co_return first ? std::string(first->at("content").as_string()) : "";
    };
    // A message to a task that is over is refused with a JSON-RPC error.
    auto refused = [&]() -> host::Task<std::string> {
      host::JsonObject options{{"task_id", "over"}};
      co_await net::testing::collect(A2AConnector::astream_to_agent(card, "hi", options));
      host::JsonObject result = co_await A2AConnector::asend_to_agent(card, "hi", options);
      co_return std::string(result.at("content").as_string());
    };
    const Call calls[] = {
        {"stream", 1, streamed},
        {"stream again", 1, streamed},
        {"send", 1, sent},
        {"send again", 1, sent},
        {"blocking send", 1, sent_blocking},
        {"blocking send again", 1, sent_blocking},
        {"stream its reader closes early", 1, closed_after_first_chunk},
        {"a task's end, then a message to it refused", 2, refused},
    };
    int opened = 0;
    for (const Call& call : calls) {
      const std::string content = co_await call.run();
      EXPECT_FALSE(content.empty()) << call.name;
      opened += call.calls;
      EXPECT_EQ(counter.accepted(), opened) << call.name;
      const bool closed = co_await counter.all_closed(5.0);
      EXPECT_TRUE(closed) << call.name;
    }
    EXPECT_EQ(net::ConnectionPool::of(executor).stats().reused, 0u);
    co_await server.stop();
  });
}

}  // namespace
}  // namespace tavren_agents::utils
