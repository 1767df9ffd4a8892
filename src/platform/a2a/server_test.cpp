// The server pieces end to end over loopback HTTP, driven by our own client.
#include <gtest/gtest.h>

#include <iostream>
#include <map>

#include "host/codec.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/testing/request_burst.hpp"
#include "platform/a2a/application.hpp"
#include "platform/a2a/client.hpp"
#include "platform/a2a/helpers.hpp"
#include "platform/a2a/task_updater.hpp"
#include "platform/a2a/testing/scripted_executor.hpp"

// ASSERT_TRUE for coroutine bodies, which cannot `return`.
#define CO_ASSERT_TRUE(cond)                      \
  if (!(cond)) {                                  \
    ADD_FAILURE() << "failed: " #cond;            \
    co_return;                                    \
  }

namespace a2a {
namespace {

using testing::ScriptedExecutor;
using testing::user_text;

// g++ 12 destroys the elements of a braced list of non-trivial values twice inside a coroutine:
// coroutine bodies build such lists from plain C strings through this.
std::vector<std::string> strings(std::initializer_list<const char*> items) { return {items.begin(), items.end()}; }

AgentCard test_card() {
  AgentCard card;
  card.name = "Test agent";
  card.description = "scripted";
  card.version = "1.0.0";
  card.capabilities.streaming = true;
  card.default_input_modes = {"text"};
  card.default_output_modes = {"text"};
  return card;
}

// Runs `body` against a fresh server on 127.0.0.1, then stops the server. With io_threads, the
// server answers on threads of its own, connections spread over them.
template <class F>
void with_server(F body, unsigned io_threads = 0) {
  host::run_blocking([&]() -> host::Task<void> {
    net::HttpServer server(co_await boost::asio::this_coro::executor, net::ServerOptions{.io_threads = io_threads});
    AgentCard card = test_card();
    auto handler = std::make_shared<DefaultRequestHandler>(std::make_shared<ScriptedExecutor>(),
                                                           std::make_shared<InMemoryTaskStore>());
    handler->set_cancel_grace(2.0);
    server.listen("127.0.0.1", 0);
    card.url = server.base_url() + "/";
    A2AApplication app(card, handler);
    server.add_routes(app.routes());
    std::exception_ptr failure;
    try {
      co_await host::wait_for(body(A2AClient(net::HttpClient(), card), server.base_url()), 20.0);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await server.stop();
    if (failure) std::rethrow_exception(failure);
  }());
}

// Reads a stream up to the task's "working" status; the task's id, or nothing when it ended first.
host::Task<std::optional<std::string>> working_task(host::AsyncGenerator<SendStreamingMessageResponse>& stream) {
  while (auto response = co_await stream.next()) {
    if (auto* s = std::get_if<TaskStatusUpdateEvent>(&*response->result); s && s->status.state == TaskState::working)
      co_return s->task_id;
  }
  co_return std::nullopt;
}

TEST(A2AServer, SendAnswersWithMessageOrRecordedTask) {
  with_server([](A2AClient client, std::string base) -> host::Task<void> {
    (void)base;
    auto echo = co_await client.send_message(user_text("echo"));
    CO_ASSERT_TRUE(std::holds_alternative<Message>(echo));
    EXPECT_EQ(get_text_parts(std::get<Message>(echo).parts), strings({"echo: echo"}));

    auto result = co_await client.send_message(user_text("work"));
    CO_ASSERT_TRUE(std::holds_alternative<Task>(result));
    const Task& task = std::get<Task>(result);
    EXPECT_EQ(task.status.state, TaskState::completed);
    CO_ASSERT_TRUE(task.artifacts && task.artifacts->size() == 1);
    EXPECT_EQ(get_text_parts(task.artifacts->front().parts), strings({"part 1", "part 2"}));
    CO_ASSERT_TRUE(task.history);
    EXPECT_EQ(task.history->front().role, Role::user);
    EXPECT_EQ(task.history->back().role, Role::agent);   // the replaced "working" status message

    // Arguments of co_await are named: g++ 12 destroys aggregate temporaries there twice.
    TaskQueryParams query{task.id, 1, {}};
    Task fetched = co_await client.get_task(std::move(query));
    EXPECT_EQ(fetched.status.state, TaskState::completed);
    EXPECT_EQ(fetched.history->size(), 1u);
    // A task id of the client's choosing that names no task yet starts a task under that id.
    auto own = co_await client.send_message(user_text("work", "client-chosen"));
    CO_ASSERT_TRUE(std::holds_alternative<Task>(own));
    EXPECT_EQ(std::get<Task>(own).id, "client-chosen");
    TaskQueryParams own_query{"client-chosen", {}, {}};
    EXPECT_EQ((co_await client.get_task(std::move(own_query))).status.state, TaskState::completed);
    try {
      TaskQueryParams missing{"missing", {}, {}};
      co_await client.get_task(std::move(missing));
      ADD_FAILURE() << "no error";
    } catch (const JsonRpcError& e) {
      EXPECT_EQ(e.code(), error_code::kTaskNotFound);
    }
  });
}

TEST(A2AServer, StreamDeliversEveryEventThenEnds) {
  with_server([](A2AClient client, std::string base) -> host::Task<void> {
    (void)base;
    auto stream = client.send_message_streaming({"s1", user_text("work")});
    std::vector<std::string> kinds;
    while (auto response = co_await stream.next()) {
      EXPECT_EQ(response->id, host::Json("s1"));
      CO_ASSERT_TRUE(response->is_success());
      kinds.push_back(std::string(event_to_json(*response->result).at("kind").as_string()));
    }
    EXPECT_EQ(kinds, strings({"status-update", "status-update", "artifact-update", "artifact-update", "status-update"}));
  });
}

TEST(A2AServer, FailingExecutorLeavesTaskFailedNotHanging) {
  with_server([](A2AClient client, std::string base) -> host::Task<void> {
    (void)base;
    auto result = co_await client.send_message(user_text("fail"));
    const Task& task = std::get<Task>(result);
    EXPECT_EQ(task.status.state, TaskState::failed);
    CO_ASSERT_TRUE(task.status.message);
    EXPECT_EQ(get_text_parts(task.status.message->parts), strings({"Agent execution failed: boom"}));
  });
}

TEST(A2AServer, CancelReachesRunningTaskAndRefusesFinishedOne) {
  with_server([](A2AClient client, std::string base) -> host::Task<void> {
    (void)base;
    auto stream = client.send_message_streaming({1, user_text("hang")});
    std::optional<std::string> task_id = co_await working_task(stream);
    CO_ASSERT_TRUE(task_id);
    // A resubscription sees the task as it stands, then the cancellation.
    A2AClient other = client;
    auto resubscribed = other.resubscribe(TaskIdParams{*task_id, {}});
    auto first = co_await resubscribed.next();
    CO_ASSERT_TRUE(first && first->is_success());
    EXPECT_TRUE(std::holds_alternative<Task>(*first->result));

    TaskIdParams cancel{*task_id, {}};
    Task canceled = co_await client.cancel_task(std::move(cancel));
    EXPECT_EQ(canceled.status.state, TaskState::canceled);
    auto last = co_await stream.next();
    CO_ASSERT_TRUE(last && last->is_success());
    EXPECT_TRUE(is_final_event(*last->result));
    EXPECT_FALSE(co_await stream.next());
    auto seen = co_await resubscribed.next();
    CO_ASSERT_TRUE(seen);
    EXPECT_EQ(std::get<TaskStatusUpdateEvent>(*seen->result).status.state, TaskState::canceled);

    try {
      TaskIdParams again{*task_id, {}};
      co_await client.cancel_task(std::move(again));
      ADD_FAILURE() << "no error";
    } catch (const JsonRpcError& e) {
      EXPECT_EQ(e.code(), error_code::kTaskNotCancelable);
    }
  });
}

// `id` is the answer's id as written on the wire, so that an id that changed form (an integer
// that came back as a float) does not pass as equal.
struct Case {
  std::string body;
  int code;
  std::string id;
};

std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::vector<Case> malformed_cases() {
  const std::string get_missing = R"("method":"tasks/get","params":{"id":"missing"}})";
  const std::string send_with_metadata =
      R"({"jsonrpc":"2.0","id":8,"method":"message/send","params":{"message":{"role":"user","messageId":"m-8",)"
      R"("parts":[{"kind":"text","text":"hi"}]},"metadata":)";
  return {
      // A number no double holds would come back as no JSON at all: refused as text we cannot read.
      {send_with_metadata + R"({"f":1e400}}})", error_code::kJsonParse, "null"},
      // Nesting as deep as a real peer's message gets through the door; absurd nesting does not.
      {R"({"jsonrpc":"2.0","id":9,"method":"tasks/get","params":{"id":"missing","metadata":{"deep":)" +
           nested_arrays(40) + "}}}",
       error_code::kTaskNotFound, "9"},
      {R"({"jsonrpc":"2.0","id":10,"method":"tasks/get","params":{"id":"missing","metadata":{"deep":)" +
           nested_arrays(100000) + "}}}",
       error_code::kJsonParse, "null"},
      {"{not json", error_code::kJsonParse, "null"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tasks/nope","params":{}})", error_code::kMethodNotFound, "7"},
      {R"({"jsonrpc":"2.0","id":"x","method":"message/send","params":{"message":{"role":"user"}}})",
       error_code::kInvalidParams, R"("x")"},
      {R"({"id":1,"method":"tasks/get"})", error_code::kInvalidRequest, "1"},
      // An id must be a string, an integer or null; anything else is refused before the method runs.
      {R"({"jsonrpc":"2.0","id":{"a":1},)" + get_missing, error_code::kInvalidRequest, "null"},
      {R"({"jsonrpc":"2.0","id":[1],)" + get_missing, error_code::kInvalidRequest, "null"},
      {R"({"jsonrpc":"2.0","id":true,)" + get_missing, error_code::kInvalidRequest, "null"},
      {R"({"jsonrpc":"2.0","id":1.5,)" + get_missing, error_code::kInvalidRequest, "null"},
      // Past 64 bits the integer cannot be held exactly, so it is refused rather than echoed changed.
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,)" + get_missing, error_code::kInvalidRequest, "null"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,)" + get_missing, error_code::kTaskNotFound,
       "18446744073709551615"},
      {R"({"jsonrpc":"2.0","id":-9223372036854775808,)" + get_missing, error_code::kTaskNotFound,
       "-9223372036854775808"},
  };
}

TEST(A2AServer, MalformedRequestsGetJsonRpcErrors) {
  with_server([](A2AClient client, std::string base) -> host::Task<void> {
    (void)client;
    std::vector<Case> cases = malformed_cases();
    net::HttpClient http;
    for (const auto& c : cases) {
      net::Request request;
      request.method = "POST";
      request.url = base + "/";
      request.body = c.body;
      net::Response response = co_await http.request(request);
      EXPECT_EQ(response.status, 200);
      host::Json answer = response.json();
      EXPECT_EQ(answer.at("error").at("code"), host::Json(c.code)) << c.body;
      EXPECT_EQ(host::to_json_text(answer.at("id")), c.id) << c.body;
    }
    for (const char* path : {"/.well-known/agent.json", "/.well-known/agent-card.json"}) {
      AgentCard card = co_await A2ACardResolver(base, path).get_agent_card();
      EXPECT_EQ(card.name, "Test agent");
    }
    // A key in the card's address stands in no failure text.
    std::string refusal;
    try {
      co_await A2ACardResolver(base, "/missing?key=SECRET").get_agent_card();
    } catch (const std::exception& e) {
      refusal = e.what();
    }
    EXPECT_NE(refusal.find("Failed to fetch agent card from " + base + "/missing?key=***"), std::string::npos) << refusal;
    EXPECT_EQ(refusal.find("SECRET"), std::string::npos) << refusal;
  });
}

// One streamed "work" task: the kinds of its events, each checked to belong to that task.
host::Task<std::vector<std::string>> streamed_work(A2AClient client, int n) {
  auto stream = client.send_message_streaming({n, user_text("work")});
  std::vector<std::string> kinds;
  std::optional<std::string> task_id;
  while (auto response = co_await stream.next()) {
    if (!response->is_success()) {
      kinds.push_back("error");
      continue;
    }
    const host::Json event = event_to_json(*response->result);
    const std::string id(event.at("taskId").as_string());
    if (!task_id) task_id = id;
    if (id != *task_id) kinds.push_back("foreign event");
    kinds.push_back(std::string(event.at("kind").as_string()));
  }
  co_return kinds;
}

TEST(A2AServerConcurrency, StreamsOnSeveralIoThreadsKeepEachTasksOrder) {
  with_server(
      [](A2AClient client, std::string base) -> host::Task<void> {
        (void)base;
        constexpr int kClients = 32;
        for (int round = 0; round < 3; ++round) {
          std::vector<host::Task<std::vector<std::string>>> streams;
          for (int n = 0; n < kClients; ++n) streams.push_back(streamed_work(client, n));
          std::vector<std::vector<std::string>> results = co_await host::gather(std::move(streams));
          for (const auto& kinds : results)
            EXPECT_EQ(kinds, strings({"status-update", "status-update", "artifact-update", "artifact-update",
                                      "status-update"}));
        }
      },
      4);
}

// Starts a "hang" task, then resubscribes to it and cancels it over other connections, which the
// server may serve on other threads than the one the task runs on.
host::Task<void> hang_then_cancel(A2AClient client, int n) {
  auto stream = client.send_message_streaming({n, user_text("hang")});
  std::optional<std::string> task_id = co_await working_task(stream);
  CO_ASSERT_TRUE(task_id);
  auto resubscribed = client.resubscribe(TaskIdParams{*task_id, {}});
  auto first = co_await resubscribed.next();
  CO_ASSERT_TRUE(first && first->is_success());
  TaskIdParams cancel{*task_id, {}};
  Task canceled = co_await client.cancel_task(std::move(cancel));
  EXPECT_EQ(canceled.status.state, TaskState::canceled);
  auto last = co_await stream.next();
  CO_ASSERT_TRUE(last && last->is_success());
  EXPECT_TRUE(is_final_event(*last->result));
  std::optional<TaskState> resubscribed_state;
  while (auto seen = co_await resubscribed.next()) {
    if (auto* s = std::get_if<TaskStatusUpdateEvent>(&*seen->result)) resubscribed_state = s->status.state;
  }
  EXPECT_EQ(resubscribed_state, TaskState::canceled);
  TaskQueryParams query{*task_id, {}, {}};
  Task stored = co_await client.get_task(std::move(query));
  EXPECT_EQ(stored.status.state, TaskState::canceled);
}

TEST(A2AServerConcurrency, CancelAndResubscribeReachTasksRunningOnOtherThreads) {
  with_server(
      [](A2AClient client, std::string base) -> host::Task<void> {
        (void)base;
        std::vector<host::Task<void>> runs;
        for (int n = 0; n < 12; ++n) runs.push_back(hang_then_cancel(client, n));
        co_await host::gather(std::move(runs));
      },
      4);
}

// How a stream went on once its server had been told to stop: its events, as "<kind> <state>"
// with "foreign" for one of another task, and whether it then ended cleanly.
struct StreamEnding {
  std::vector<std::string> events;
  bool clean_end = false;
};

host::Task<StreamEnding> rest_of(host::AsyncGenerator<SendStreamingMessageResponse>& stream, std::string task_id) {
  StreamEnding ending;
  try {
    while (auto response = co_await stream.next()) {
      if (!response->is_success()) {
        ending.events.push_back("error");
        continue;
      }
      const Event& event = *response->result;
      const auto* status = std::get_if<TaskStatusUpdateEvent>(&event);
      if (status && status->task_id != task_id) {
        ending.events.push_back("foreign");
      } else if (status) {
        ending.events.push_back(std::string(status->final ? "final " : "status ") + std::string(to_string(status->status.state)));
      } else {
        ending.events.push_back("other");
      }
    }
    ending.clean_end = true;
  } catch (const std::exception&) {
  }
  co_return ending;
}

// Runs held by the executor on every io thread, streams and resubscriptions reading them: the
// server stops and goes. Each run ends canceled on its own loop before the loops go, every stream
// gets that final event and then a clean end, and nothing the handler keeps is left to touch a
// loop that has gone (the handler goes with the routes, before the loops).
TEST(A2AServerConcurrency, StopWithRunsInFlightEndsEveryStreamWithItsFinalEvent) {
  constexpr int kRuns = 8;
  host::run_blocking([]() -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto server = std::make_unique<net::HttpServer>(executor, net::ServerOptions{.io_threads = 4});
    server->listen("127.0.0.1", 0);
    AgentCard card = test_card();
    card.url = server->base_url() + "/";
    {
      // The server's routes are the only owners of the application and its handler.
      auto handler = std::make_shared<DefaultRequestHandler>(std::make_shared<ScriptedExecutor>(),
                                                             std::make_shared<InMemoryTaskStore>());
      server->add_routes(A2AApplication(card, std::move(handler)).routes());
    }
    A2AClient client(net::HttpClient(), card);
    std::vector<host::AsyncGenerator<SendStreamingMessageResponse>> streams;
    std::vector<std::string> task_ids;
    for (int n = 0; n < kRuns; ++n) {
      streams.push_back(client.send_message_streaming({n, user_text("hang")}));
      std::optional<std::string> task_id = co_await working_task(streams.back());
      CO_ASSERT_TRUE(task_id);
      task_ids.push_back(*task_id);
    }
    for (int n = 0; n < kRuns; n += 4) {
      streams.push_back(client.resubscribe(TaskIdParams{task_ids[static_cast<std::size_t>(n)], {}}));
      auto snapshot = co_await streams.back().next();
      CO_ASSERT_TRUE(snapshot && snapshot->is_success() && std::holds_alternative<Task>(*snapshot->result));
      task_ids.push_back(task_ids[static_cast<std::size_t>(n)]);
    }

    const auto start = std::chrono::steady_clock::now();
    co_await server->stop();
    server.reset();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
    for (std::size_t i = 0; i < streams.size(); ++i) {
      StreamEnding ending = co_await rest_of(streams[i], task_ids[i]);
      EXPECT_EQ(ending.events, strings({"final canceled"})) << "stream " << i;
      EXPECT_TRUE(ending.clean_end) << "stream " << i;
    }
  }());
}

// One application served by two servers at once, then by a third once both have stopped: after
// a stop it serves as before, on the server that goes on and on the next one.
TEST(A2AServerConcurrency, ApplicationServesAgainAfterAStop) {
  host::run_blocking([]() -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto handler = std::make_shared<DefaultRequestHandler>(std::make_shared<ScriptedExecutor>(),
                                                           std::make_shared<InMemoryTaskStore>());
    const A2AApplication app(test_card(), handler);
    auto serve = [&] {
      auto server = std::make_unique<net::HttpServer>(executor, net::ServerOptions{.io_threads = 2});
      server->listen("127.0.0.1", 0);
      server->add_routes(app.routes());
      return server;
    };
    auto work_on = [](const net::HttpServer& server) -> host::Task<std::optional<TaskState>> {
      AgentCard card = test_card();
      card.url = server.base_url() + "/";
      SendMessageResult result = co_await A2AClient(net::HttpClient(), card).send_message(user_text("work"));
      if (const Task* task = std::get_if<Task>(&result)) co_return task->status.state;
      co_return std::nullopt;
    };
    auto first = serve();
    auto second = serve();
    EXPECT_EQ(co_await work_on(*first), TaskState::completed);
    co_await first->stop();
    first.reset();
    EXPECT_EQ(co_await work_on(*second), TaskState::completed);
    co_await second->stop();
    second.reset();
    auto third = serve();
    EXPECT_EQ(co_await work_on(*third), TaskState::completed);
    co_await third->stop();
  }());
}

// A JSON-RPC request as it goes on the wire, on a connection of its own.
std::string rpc_request(std::string_view method, host::JsonObject params, int id) {
  const std::string body = host::to_json_text(
      host::JsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
  return "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

host::JsonObject text_message(std::string text) {
  return host::JsonObject{{"message", host::JsonObject{{"role", "user"},
                                                       {"kind", "message"},
                                                       {"messageId", host::uuid4()},
                                                       {"parts", host::JsonArray{host::JsonObject{{"kind", "text"}, {"text", text}}}}}}};
}

// Requests of every kind written just before a stop, with runs in flight on both io threads:
// each gets an answer (a stream that was served its final event), none a closed connection.
TEST(A2AServerConcurrency, RequestsSentJustBeforeAStopAreAllAnswered) {
  constexpr int kEach = 30;
  std::map<std::string, net::testing::BurstTally> tallies;
  int streams_served = 0, streams_final = 0;
  host::run_blocking([&]() -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto server = std::make_unique<net::HttpServer>(executor, net::ServerOptions{.io_threads = 2});
    server->listen("127.0.0.1", 0);
    AgentCard card = test_card();
    card.url = server->base_url() + "/";
    {
      auto handler = std::make_shared<DefaultRequestHandler>(std::make_shared<ScriptedExecutor>(),
                                                             std::make_shared<InMemoryTaskStore>());
      server->add_routes(A2AApplication(card, std::move(handler)).routes());
    }
    A2AClient client(net::HttpClient(), card);
    auto task_of = [](SendMessageResult result) { return std::get<Task>(std::move(result)).id; };
    const std::string done = task_of(co_await client.send_message(user_text("work")));
    std::vector<std::string> hanging;
    for (int n = 0; n < 2 * kEach; ++n) {
      MessageSendParams params = user_text("hang");
      params.configuration = MessageSendConfiguration{{}, false, std::nullopt, std::nullopt};
      hanging.push_back(task_of(co_await client.send_message(std::move(params))));
    }
    std::vector<std::string> kinds, requests;
    for (int n = 0; n < kEach; ++n) {
      const auto task = [&](const std::string& id) { return host::JsonObject{{"id", id}}; };
      const std::pair<std::string, std::string> each[] = {
          {"stream", rpc_request("message/stream", text_message("hang"), n)},
          {"blocking send", rpc_request("message/send", text_message("hang"), n)},
          {"get", rpc_request("tasks/get", task(done), n)},
          {"cancel", rpc_request("tasks/cancel", task(hanging[static_cast<std::size_t>(n)]), n)},
          {"resubscribe", rpc_request("tasks/resubscribe", task(hanging[static_cast<std::size_t>(kEach + n)]), n)},
      };
      for (const auto& [kind, request] : each) {
        kinds.push_back(kind);
        requests.push_back(request);
      }
    }
    net::testing::RequestBurst burst(server->port(), requests);
    co_await burst.written.wait();
    co_await server->stop();
    server.reset();
    const std::vector<std::string>& replies = burst.replies();   // the server has gone: no wait
    for (std::size_t i = 0; i < replies.size(); ++i) {
      net::testing::count_reply(tallies[kinds[i]], replies[i]);
      if (kinds[i] == "stream" && replies[i].rfind("HTTP/1.1 200", 0) == 0) {
        ++streams_served;
        if (replies[i].find("\"final\":true") != std::string::npos) ++streams_final;
      }
    }
  }());
  std::cout << net::testing::describe(tallies) << "streams served: " << streams_served << ", with their final event: "
            << streams_final << "\n";
  for (const auto& [kind, tally] : tallies) {
    EXPECT_EQ(tally.answered, kEach) << kind;
    EXPECT_EQ(tally.closed, 0) << kind;
  }
  EXPECT_EQ(streams_final, streams_served);
}

}  // namespace
}  // namespace a2a
