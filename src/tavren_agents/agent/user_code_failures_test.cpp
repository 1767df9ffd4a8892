// A tool a user hands the agent may throw anything, not only a std::exception: every way of
// running the agent answers the model with the tool's error and completes, and a served task
// ends in a final state.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <functional>
#include <string>
#include <variant>

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/a2a/helpers.hpp"
#include "tavren_agents/agent/langgraph_react_agent_test_support.hpp"
#include "tavren_agents/agent/served_agent_test_support.hpp"

namespace tavren_agents::agent {
namespace user_code_failures {

namespace ti = tavren_inference;

struct FailureKind {
  std::string label;
  std::function<void()> raise;
  // The text after "Error executing tool 'fails': ".
  std::string text;
};

const std::vector<FailureKind>& failure_kinds() {
  static const std::vector<FailureKind> kinds{
      {"std::exception", [] { throw std::runtime_error("plain failure"); }, "plain failure"},
      {"host::ValueError", [] { throw host::ValueError("bad value"); }, "bad value"},
      {"int", [] { throw 42; }, "unknown error"},
      {"C string", [] { throw "a C string"; }, "unknown error"},
      // A Boost.JSON error: its message, without the library's source location.
      {"boost::system::system_error", [] { (void)host::Json("text").to_number<double>(); }, "not a number"},
  };
  return kinds;
}

// An agent whose model calls the failing tool unless the conversation ends with a tool result,
// then answers "done"; every run of it starts a conversation of its own.
testing::ScriptedAgent failing_tool_agent(const FailureKind& kind, bool asynchronous) {
  langchain_core::ToolPtr tool =
      asynchronous ? testing::async_tool("fails",
                                         [raise = kind.raise](host::JsonObject, const langchain_core::RunnableConfig&)
                                             -> host::Task<langchain_core::ToolOutput> {
                                           raise();
                                           co_return langchain_core::ToolOutput("unreached");
                                         })
                   : testing::text_tool("fails", [raise = kind.raise](host::JsonObject) {
                       raise();
                       return langchain_core::ToolOutput("unreached");
                     });
  auto agent = testing::make_scripted_agent({}, {tool});
  agent.invoker->script().set_responder([](std::size_t index) {
    if (index % 2 == 0) return ti::ScriptedResponse::calls({{"call_" + std::to_string(index), "fails", {}}});
    return ti::ScriptedResponse::streamed({"do", "ne"});
  });
  return agent;
}

// Every tool result the model was shown carries the tool's error.
void expect_model_saw_error(const testing::ScriptedAgent& agent, const FailureKind& kind) {
  const std::string expected = "Error executing tool 'fails': " + kind.text;
  std::size_t answered = 0;
  for (const auto& call : agent.invoker->calls()) {
    if (call.messages.empty()) continue;
    for (const auto& result : call.messages.back().tool_results()) {
      ++answered;
      EXPECT_EQ(result.output, host::Json(expected)) << kind.label;
    }
  }
  EXPECT_GT(answered, 0u) << kind.label;
}

host::Task<std::string> drain_text_stream(host::AsyncGenerator<host::Json> stream) {
  std::string text;
  while (auto piece = co_await stream.next())
    if (piece->is_string()) text += piece->as_string();
  co_return text;
}

// The text of the stream's final event; empty when none came.
host::Task<std::string> a2a_stream_final_text(host::AsyncGenerator<host::JsonObject> stream) {
  std::string text;
  while (auto record = co_await stream.next()) {
    const host::Json* is_final = record->if_contains("is_final");
    const host::Json* content = record->if_contains("content");
    if (is_final && is_final->is_bool() && is_final->as_bool() && content && content->is_string())
      text = content->as_string();
  }
  co_return text;
}

host::Task<a2a::TaskState> send_blocking(a2a::A2AClient client, std::string text) {
  a2a::MessageSendParams params;
  params.message.role = a2a::Role::user;
  params.message.parts.push_back(a2a::TextPart{std::move(text), {}});
  params.message.message_id = host::uuid4();
  a2a::SendMessageResult result = co_await client.send_message(std::move(params));
  const auto* task = std::get_if<a2a::Task>(&result);
  co_return task ? task->status.state : a2a::TaskState::unknown;
}

class ThrowingToolTest : public ::testing::TestWithParam<bool> {};

TEST_P(ThrowingToolTest, EveryRunAnswersTheModelWithTheToolsError) {
  const bool asynchronous = GetParam();
  for (const FailureKind& kind : failure_kinds()) {
    SCOPED_TRACE(kind.label);
    {
      auto agent = failing_tool_agent(kind, asynchronous);
      host::Json result = agent.agent->run("go", {});
      EXPECT_NE(host::to_json_text(result).find("done"), std::string::npos) << host::to_json_text(result);
      expect_model_saw_error(agent, kind);
    }
    {
      auto agent = failing_tool_agent(kind, asynchronous);
      std::string text = host::run_blocking(drain_text_stream(agent.agent->arun_stream("go", {})));
      EXPECT_NE(text.find("done"), std::string::npos) << text;
      expect_model_saw_error(agent, kind);
    }
    {
      auto agent = failing_tool_agent(kind, asynchronous);
      EXPECT_EQ(host::run_blocking(a2a_stream_final_text(agent.agent->arun_a2a_stream("go", {}))), "done");
      expect_model_saw_error(agent, kind);
    }
    {
      auto agent = failing_tool_agent(kind, asynchronous);
      host::run_blocking([&]() -> host::Task<void> {
        testing::ServedAgent served(co_await boost::asio::this_coro::executor, *agent.agent);
        const a2a::A2AClient client = served.client();
        auto sending = host::wait_for(send_blocking(client, "go"), 30.0);
        EXPECT_EQ(co_await std::move(sending), a2a::TaskState::completed);
        auto streaming = host::wait_for(testing::stream_message(client, 1, "go"), 30.0);
        testing::StreamedAnswer answer = co_await std::move(streaming);
        EXPECT_EQ(answer.state, a2a::TaskState::completed);
        EXPECT_EQ(answer.text, "done");
        co_await served.stop();
      }());
      expect_model_saw_error(agent, kind);
    }
  }
}

// The last record of a stream, empty when none came.
template <class T>
host::Task<host::Json> last_record(host::AsyncGenerator<T> stream) {
  host::Json last;
  while (auto record = co_await stream.next()) last = host::Json(std::move(*record));
  co_return last;
}

// A model a user hands the agent that throws any kind: a run raises an ordinary error with its
// text, each stream ends with its error record, and the served task fails with it, final, on a
// blocking send and on a stream.
TEST(ThrowingModelTest, StreamsEndWithTheErrorAndServedTasksFailFinal) {
  for (const FailureKind& kind : failure_kinds()) {
    SCOPED_TRACE(kind.label);
    auto agent = testing::make_scripted_agent({});
    agent.invoker->script().set_responder([raise = kind.raise](std::size_t) {
      ti::ScriptedResponse response;
      try {
        raise();
      } catch (...) {
        response.error = std::current_exception();
      }
      return response;
    });
    const std::string failed = "Agent 'tester': Graph execution failed: " + kind.text;
    try {
      (void)agent.agent->run("go", {});
      ADD_FAILURE() << "the run did not fail";
    } catch (const host::RuntimeError& e) {
      EXPECT_EQ(e.what(), "Agent 'tester': Error in sync 'run'. Original: " + failed);
    }
    host::Json plain = host::run_blocking(last_record(agent.agent->arun_stream("go", {})));
    EXPECT_EQ(plain, host::Json(host::JsonObject{{"error", "Streaming failed: " + failed}}));
    host::Json a2a_last = host::run_blocking(last_record(agent.agent->arun_a2a_stream("go", {})));
    EXPECT_EQ(a2a_last.as_object().at("content"), host::Json("Error: " + kind.text));
    host::run_blocking([&]() -> host::Task<void> {
      testing::ServedAgent served(co_await boost::asio::this_coro::executor, *agent.agent);
      const a2a::A2AClient client = served.client();
      auto sending = host::wait_for(send_blocking(client, "go"), 30.0);
      EXPECT_EQ(co_await std::move(sending), a2a::TaskState::failed);
      auto streaming = host::wait_for(testing::stream_message(client, 1, "go"), 30.0);
      testing::StreamedAnswer answer = co_await std::move(streaming);
      EXPECT_EQ(answer.state, a2a::TaskState::failed);
      co_await served.stop();
    }());
  }
}

INSTANTIATE_TEST_SUITE_P(BlockingAndAsynchronousBodies, ThrowingToolTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Asynchronous") : std::string("Blocking");
                         });

}  // namespace user_code_failures
}  // namespace tavren_agents::agent
