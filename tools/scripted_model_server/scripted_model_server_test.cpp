// The scripted server driven by the OpenAI-compatible invoker over real HTTP: what agents running
// offline rely on.
#include "scripted_model_server/scripted_model_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "host/errors.hpp"
#include "platform/tavren_inference/lm_invoker_registry.hpp"
#include "platform/tavren_inference/providers/fake_provider.hpp"

namespace scripted_model_server {
namespace {

using namespace tavren_inference;
using tavren_inference::providers::testing::EventRecorder;

template <class F>
void with_server(const char* script, F body, unsigned io_threads = 0) {
  host::run_blocking([&]() -> host::Task<void> {
    ScriptedModelServer server(co_await boost::asio::this_coro::executor, ServerScript::parse(script), io_threads);
    server.listen();
    std::exception_ptr failure;
    try {
      co_await body(server);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await server.stop();
    if (failure) std::rethrow_exception(failure);
  }());
}

LMInvokerPtr invoker_for(const ScriptedModelServer& server) {
  LMInvokerConfig config;
  config.retry_config = tavren_core::RetryConfig{};
  config.retry_config->max_retries = 0;
  return build_lm_invoker("openai-compatible/" + server.base_url() + ":scripted-model", "test-key", config);
}

TEST(ScriptedModelServer, CallsAToolThenAnswersWithTheResult) {
  with_server(R"([{"tool_calls": [{"name": "add", "args": {"a": 1, "b": 2}}], "usage": {"prompt_tokens": 7, "completion_tokens": 3}},
                  {"text": "3"}])",
              [](ScriptedModelServer& server) -> host::Task<void> {
                auto invoker = invoker_for(server);
                invoker->set_tool_definitions({{"add", "Adds", {{"type", "object"}}}});
                std::vector<Message> messages{Message::system("Be brief."), Message::user("1+2?")};
                LMOutput first = co_await invoker->invoke(messages);
                EXPECT_EQ(first.response, "");
                EXPECT_EQ(first.token_usage, (TokenUsage{7, 3}));
                if (first.tool_calls.size() != 1) {
                  ADD_FAILURE();
                  co_return;
                }
                EXPECT_EQ(first.tool_calls[0].name, "add");
                EXPECT_EQ(first.tool_calls[0].args, (host::JsonObject{{"a", 1}, {"b", 2}}));
                messages.push_back(Message::assistant(first.tool_calls));
                messages.push_back(Message::user(std::vector<ToolResult>{{first.tool_calls[0].id, 3}}));
                LMOutput second = co_await invoker->invoke(messages);
                EXPECT_EQ(second.response, "3");

                auto requests = server.requests();
                if (requests.size() != 2) {
                  ADD_FAILURE();
                  co_return;
                }
                EXPECT_EQ(requests[0].at("model"), "scripted-model");
                EXPECT_EQ(requests[0].at("tools").at(0).at("function").at("name"), "add");
                const auto& sent = requests[1].at("messages").as_array();
                if (sent.size() != 4) {
                  ADD_FAILURE();
                  co_return;
                }
                EXPECT_EQ(sent[2].at("tool_calls").at(0).at("function").at("arguments"), R"({"a":1,"b":2})");
                EXPECT_EQ(sent[3], (host::Json{{"role", "tool"}, {"tool_call_id", first.tool_calls[0].id}, {"content", "3"}}));
              });
}

TEST(ScriptedModelServer, StreamsChunksWithUsageAndFailsClearlyWhenTheScriptEnds) {
  with_server(R"({"responses": [{"chunks": ["Hel", "lo"], "usage": {"prompt_tokens": 2, "completion_tokens": 2}}]})",
              [](ScriptedModelServer& server) -> host::Task<void> {
                auto invoker = invoker_for(server);
                auto recorder = std::make_shared<EventRecorder>();
                auto emitter = EventRecorder::emitter(recorder);
                std::vector<Message> hi{Message::user("hi")};
                LMOutput out = co_await invoker->invoke(hi, emitter);
                EXPECT_EQ(out.response, "Hello");
                EXPECT_EQ(out.token_usage, (TokenUsage{2, 2}));
                EXPECT_EQ(recorder->chunks(), (std::vector<std::string>{"Hel", "lo"}));
                EXPECT_EQ(server.requests().at(0).at("stream"), true);
                std::string error;
                try {
                  co_await invoker->invoke(hi);
                } catch (const host::RuntimeError& e) {
                  error = e.what();
                }
                EXPECT_EQ(error, "OpenAI-compatible API error (status 500): The model script has no more turns");
              });
}

// Conversations that interleave get the turn their own last message asks for, whatever the order
// the server sees them in, on a server answering from several threads.
TEST(ScriptedModelServer, ConversationModeAnswersEachConversationByItsLastMessage) {
  with_server(
      R"({"conversation": {"call": {"tool_calls": [{"name": "weather_tool", "args": {"city": "Jakarta"}}]},
                           "answer": {"chunks": ["Sunny", " in Jakarta"]}}})",
      [](ScriptedModelServer& server) -> host::Task<void> {
        auto invoker = invoker_for(server);
        invoker->set_tool_definitions({{"weather_tool", "Weather", {{"type", "object"}}}});
        std::vector<Message> a{Message::user("Weather in Jakarta?")};
        std::vector<Message> b{Message::user("And again?")};
        LMOutput first_a = co_await invoker->invoke(a);
        LMOutput first_b = co_await invoker->invoke(b);
        if (first_a.tool_calls.size() != 1 || first_b.tool_calls.size() != 1) {
          ADD_FAILURE() << "every conversation starts with the tool call";
          co_return;
        }
        EXPECT_EQ(first_a.tool_calls[0].name, "weather_tool");
        EXPECT_EQ(first_a.tool_calls[0].args, (host::JsonObject{{"city", "Jakarta"}}));
        EXPECT_NE(first_a.tool_calls[0].id, first_b.tool_calls[0].id);
        // b asks again before a's tool result arrives: still a call.
        LMOutput again_b = co_await invoker->invoke(b);
        EXPECT_EQ(again_b.tool_calls.size(), 1u);
        a.push_back(Message::assistant(first_a.tool_calls));
        a.push_back(Message::user(std::vector<ToolResult>{{first_a.tool_calls[0].id, "32°C"}}));
        auto recorder = std::make_shared<EventRecorder>();
        LMOutput answer_a = co_await invoker->invoke(a, EventRecorder::emitter(recorder));
        EXPECT_EQ(answer_a.response, "Sunny in Jakarta");
        EXPECT_TRUE(answer_a.tool_calls.empty());
        EXPECT_EQ(recorder->chunks(), (std::vector<std::string>{"Sunny", " in Jakarta"}));
        // The turns are not used up, and nothing is kept per request.
        LMOutput answer_again = co_await invoker->invoke(a);
        EXPECT_EQ(answer_again.response, "Sunny in Jakarta");
        EXPECT_TRUE(server.requests().empty());
      },
      2);
}

TEST(ScriptedModelServer, RejectsScriptsOfTheWrongShape) {
  for (const char* bad : {R"({"conversation": {"call": {"text": "x"}}})", R"({"conversation": []})",
                          R"({"conversation": {"call": 1, "answer": {"text": "x"}}})"})
    EXPECT_THROW(ServerScript::parse(bad), host::ValueError) << bad;
  EXPECT_THROW(ServerScript::parse("{\"responses\": 3}"), host::ValueError);
  EXPECT_THROW(ServerScript::parse("[1]"), host::ValueError);
  EXPECT_THROW(ServerScript::parse("not json"), host::ValueError);
  EXPECT_TRUE(ServerScript::parse(R"({"responses": [{"text": "x"}], "repeat_last": true})").repeat_last);
}

}  // namespace
}  // namespace scripted_model_server
