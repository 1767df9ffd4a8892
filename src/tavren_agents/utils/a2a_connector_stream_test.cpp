// The connector's stream against A2A servers on loopback: an event it cannot read or handle, and a
// JSON-RPC error answer, end the stream with an error chunk that carries the cause; every call
// opens a connection of its own and closes it at its end; a failed call is not logged, and its
// error names no key of the agent's address.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/pyformat.hpp"
#include "net/connection_pool.hpp"
#include "net/http_server.hpp"
#include "net/testing/async_test.hpp"
#include "net/testing/connection_counter.hpp"
#include "platform/a2a/application.hpp"
#include "platform/a2a/task_updater.hpp"
#include "platform/a2a/testing/scripted_executor.hpp"
#include "tavren_agents/utils/a2a_connector.hpp"
#include "tavren_agents/utils/testing/log_capture.hpp"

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

// A whole task in the stream: its entry of a text artifact names the artifact and its parts
// (the text is the chunk's content), its entry of a file artifact carries the file.
TEST(A2AConnectorStream, ATasksArtifactEntriesNameItsTextArtifactsAndCarryItsFiles) {
  auto chunks = stream_raw(
      {R"J({"jsonrpc":"2.0","id":1,"result":{"kind":"task","id":"t","contextId":"c","status":{"state":"completed"},)J"
       R"J("artifacts":[{"artifactId":"answer","name":"answer","parts":[{"kind":"text","text":"It is sunny."}]},)J"
       R"J({"artifactId":"img","name":"chart","parts":[{"kind":"file","file":{"bytes":"AAAA","name":"c.png","mimeType":"image/png"}}]}]}})J"});
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].at("content"), host::Json("It is sunny."));
  EXPECT_EQ(chunks[0].at("artifacts"), host::parse_json(R"J([
      {"artifact_id":"answer","name":"answer","description":null,"parts":1,"content_type":null,"mime_type":null,
       "file_name":null,"file_data":null,"file_uri":null,"has_file_data":false,"has_file_uri":false},
      {"artifact_id":"img","name":"chart","description":null,"parts":1,"content_type":"file","mime_type":"image/png",
       "file_name":"c.png","file_data":"AAAA","file_uri":null,"has_file_data":true,"has_file_uri":false}])J"));
}

// One call each way, to its end: the last chunk of a stream, or the result of a send. The
// blocking send runs off the calling loop, which may serve the agent.
host::Task<host::JsonObject> last_chunk_streamed(a2a::AgentCard card, host::JsonObject options) {
  auto chunks = A2AConnector::astream_to_agent(std::move(card), "hi", std::move(options));
  host::JsonObject last;
  while (auto chunk = co_await chunks.next()) last = std::move(*chunk);
  co_return last;
}
host::Task<host::JsonObject> result_sent(a2a::AgentCard card, host::JsonObject options) {
  auto sending = A2AConnector::asend_to_agent(std::move(card), "hi", std::move(options));
  co_return co_await std::move(sending);
}
host::Task<host::JsonObject> result_sent_blocking(a2a::AgentCard card, host::JsonObject options) {
  auto sending = host::to_thread([card = std::move(card), options = std::move(options)] {
    return A2AConnector::send_to_agent(card, "hi", options);
  });
  co_return co_await std::move(sending);
}

struct CallRoad {
  const char* name;
  host::Task<host::JsonObject> (*call)(a2a::AgentCard, host::JsonObject);
};
constexpr CallRoad kCallRoads[] = {
    {"stream", last_chunk_streamed}, {"send", result_sent}, {"blocking send", result_sent_blocking}};

// An A2A server on the calling loop that runs the scripted executor.
std::unique_ptr<net::HttpServer> scripted_agent_server(boost::asio::any_io_executor executor) {
  auto server = std::make_unique<net::HttpServer>(executor);
  server->listen("127.0.0.1", 0);
  auto handler = std::make_shared<a2a::DefaultRequestHandler>(std::make_shared<a2a::testing::ScriptedExecutor>(),
                                                              std::make_shared<a2a::InMemoryTaskStore>());
  server->add_routes(a2a::A2AApplication(card_at(server->base_url() + "/"), handler).routes());
  return server;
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
    std::unique_ptr<net::HttpServer> server = scripted_agent_server(executor);
    net::testing::ConnectionCounter counter(executor, server->port());
    const a2a::AgentCard card = card_at(counter.base_url() + "/");

    auto closed_after_first_chunk = [&]() -> host::Task<host::JsonObject> {
      auto chunks = A2AConnector::astream_to_agent(card, "hi");
      std::optional<host::JsonObject> first = co_await chunks.next();
      co_await chunks.close();
      co_return first.value_or(host::JsonObject{});
    };
    // A message to a task that is over is refused with a JSON-RPC error.
    auto refused = [&]() -> host::Task<host::JsonObject> {
      const host::JsonObject options{{"task_id", "over"}};
      auto ending = last_chunk_streamed(card, options);
      co_await std::move(ending);
      auto refusing = result_sent(card, options);
      co_return co_await std::move(refusing);
    };
    struct Call {
      std::string name;
      int calls;   // connector calls it makes
      std::function<host::Task<host::JsonObject>()> run;
    };
    std::vector<Call> calls;
    for (const CallRoad& road : kCallRoads) {
      for (const char* again : {"", " again"})
        calls.push_back({road.name + std::string(again), 1, [&card, &road] { return road.call(card, {}); }});
    }
    calls.push_back({"stream its reader closes early", 1, closed_after_first_chunk});
    calls.push_back({"a task's end, then a message to it refused", 2, refused});
    int opened = 0;
    for (const Call& call : calls) {
      auto running = call.run();
      const host::JsonObject answer = co_await std::move(running);
      EXPECT_FALSE(host::find(answer, "content")->as_string().empty()) << call.name;
      opened += call.calls;
      EXPECT_EQ(counter.accepted(), opened) << call.name;
      const bool closed = co_await counter.all_closed(5.0);
      EXPECT_TRUE(closed) << call.name;
    }
    EXPECT_EQ(net::ConnectionPool::of(executor).stats().reused, 0u);
    co_await server->stop();
  });
}

// A status update the connector reads, as one event-stream item.
constexpr std::string_view kWorkingEvent =
    R"J({"jsonrpc":"2.0","id":1,"result":{"kind":"status-update","taskId":"t","contextId":"c","final":false,)J"
    R"J("status":{"state":"working","message":{"kind":"message","role":"agent","messageId":"m","parts":[{"kind":"text","text":"first"}]}}}})J";

// A route at `path` that streams `events`, then breaks the connection off when `cut` is set.
net::Route streaming_route(std::string path, std::vector<std::string> events, bool cut) {
  return net::Route{"POST", std::move(path), [events, cut](net::ServerRequest&) -> host::Task<net::ServerResponse> {
                      co_return net::ServerResponse::sse(host::make_generator<net::SseEvent>(
                          [events, cut](host::Yield<net::SseEvent> yield) -> host::Task<> {
                            for (const auto& data : events) {
                              net::SseEvent event{.data = data};
                              co_await yield(std::move(event));
                            }
                            if (cut) throw host::RuntimeError("the agent broke off");
                          }));
                    }};
}

// Whether any record, with its message and the error attached to it, holds `text`.
bool any_record_holds(const testing::LogCapture& log, std::string_view text) {
  for (const auto& entry : log.entries())
    if (entry.text.find(text) != std::string::npos) return true;
  return false;
}

// A failed call, whichever way it is made, is given to the caller as its error and is not logged;
// the error names the agent's address as the HTTP client's failures do, without its user part
// and with each query value replaced, whatever form the card gives the address in.
TEST(A2AConnectorFailures, AFailedCallIsTheCallersErrorNotLoggedAndNamesNoKey) {
  net::testing::run([]() -> host::Task<void> {
    net::HttpServer server(co_await boost::asio::this_coro::executor);
    server.listen("127.0.0.1", 0);
    for (const char* path : {"/", "/cut"}) server.add_route(streaming_route(path, {std::string(kWorkingEvent)}, true));
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    struct Failure {
      const char* name;
      std::string url;
      std::string shown;  // the address as the error names it
    };
    const Failure failures[] = {
        {"with a path", "http://" + host + "/cut?api_key=SECRET", "http://" + host + "/cut?api_key=***"},
        {"without a path", "http://" + host + "?api_key=SECRET", "http://" + host + "/?api_key=***"},
        {"with a user part", "http://user:SECRET@" + host + "/cut?api_key=SECRET&v=1",
         "http://" + host + "/cut?api_key=***&v=***"},
        {"upper-case scheme", "HTTP://" + host + "/cut?api_key=SECRET", "http://" + host + "/cut?api_key=***"},
    };
    for (const Failure& failure : failures) {
      for (const CallRoad& road : kCallRoads) {
        SCOPED_TRACE(std::string(failure.name) + ", " + road.name);
        testing::LogCapture everything("tavren_agents", testing::LogCaptureOptions{.debug = true, .isolate = true});
        testing::LogCapture connector("tavren_agents.utils.a2a_connector");
        auto calling = road.call(card_at(failure.url), {});
        const host::JsonObject answer = co_await std::move(calling);
        EXPECT_EQ(answer.at("status"), host::Json("error"));
        const std::string error = host::py_str(host::Json(answer));
        EXPECT_NE(error.find(failure.shown), std::string::npos) << error;
        EXPECT_EQ(error.find("SECRET"), std::string::npos) << error;
        EXPECT_EQ(connector.at_least(host::LogLevel::WARNING), std::vector<std::string>{});
        EXPECT_FALSE(any_record_holds(everything, "SECRET"));
      }
    }
    co_await server.stop();
  });
}

}  // namespace
}  // namespace tavren_agents::utils
