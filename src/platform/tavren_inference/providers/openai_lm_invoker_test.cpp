// Chat-completions invokers against a loopback fake speaking the wire format.
#include "platform/tavren_inference/providers/openai_lm_invoker.hpp"

#include <gtest/gtest.h>

#include <set>

#include "host/errors.hpp"
#include "host/testing/scoped_env_var.hpp"
#include "platform/tavren_inference/lm_invoker_registry.hpp"
#include "platform/tavren_inference/providers/testing/fake_provider.hpp"

namespace tavren_inference::providers {
namespace {

using testing::error_of;
using testing::EventRecorder;
using testing::FakeProvider;
using testing::large_content_stream;
using testing::LargeContentStream;
using testing::with_fake;

constexpr const char* kKey = "sk-test-secret-123";

LMInvokerConfig fast_config(const std::string& base_url, int retries = 2) {
  LMInvokerConfig config;
  config.retry_config = tavren_core::RetryConfig{};
  config.retry_config->max_retries = retries;
  config.retry_config->base_delay = 0.01;
  config.retry_config->jitter = false;
  config.extra["base_url"] = base_url;
  return config;
}

host::Json answer(const char* text) {
  return host::parse_json(std::string(R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":")") +
                          text + R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":4,"total_tokens":13,"completion_tokens_details":{"reasoning_tokens":0}}})");
}

TEST(OpenAILMInvoker, SendsTheDocumentedRequestAndReadsToolCalls) {
  with_fake("POST /v1/chat/completions", [](FakeProvider& fake) -> host::Task<void> {
    fake.reply_json(host::parse_json(R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,
        "tool_calls":[{"id":"call_9","type":"function","function":{"name":"add","arguments":"{\"a\":1,\"b\":2}"}}]},
        "finish_reason":"tool_calls"}],"usage":{"prompt_tokens":20,"completion_tokens":5}})"));
    LMInvokerConfig config = fast_config(fake.base_url() + "/v1/");
    config.default_hyperparameters = host::JsonObject{{"temperature", 0.2}, {"max_tokens", 100}};
    auto invoker = build_lm_invoker("openai/gpt-4o", kKey, config);
    invoker->set_tool_definitions({{"add", "Adds two numbers", {{"type", "object"}}}});
    std::vector<Message> messages{Message::system("Be brief."), Message::user("1+2?")};
    host::JsonObject overrides{{"tool_choice", "required"}, {"max_tokens", 50}};
    LMOutput out = co_await invoker->invoke(messages, nullptr, overrides);

    EXPECT_EQ(out.tool_calls, (std::vector<ToolCall>{{"call_9", "add", {{"a", 1}, {"b", 2}}}}));
    EXPECT_EQ(out.token_usage, (TokenUsage{20, 5}));
    const auto& request = fake.requests().at(0);
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    host::JsonObject body = fake.body(0);
    EXPECT_EQ(body.at("model"), "gpt-4o");
    EXPECT_EQ(body.at("messages"), host::parse_json(R"([{"role":"system","content":"Be brief."},{"role":"user","content":"1+2?"}])"));
    EXPECT_EQ(body.at("tools"), host::parse_json(R"([{"type":"function","function":{"name":"add",
        "description":"Adds two numbers","parameters":{"type":"object"}}}])"));
    EXPECT_EQ(body.at("temperature"), 0.2);
    EXPECT_EQ(body.at("max_tokens"), 50);
    EXPECT_EQ(body.at("tool_choice"), "required");
    EXPECT_EQ(body.find("stream"), body.end());
  });
}

TEST(OpenAILMInvoker, RetriesRateLimitsAndServerErrorsThenReportsTheProviderMessage) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> replies;  // status, body
    int retries;
    std::string error;  // empty: the answer "ok"
    std::size_t requests;
  };
  const std::string rate_limited = R"({"error":{"message":"Rate limit reached","type":"requests"}})";
  const std::string bad_key = std::string(R"({"error":{"message":"Incorrect API key provided: )") + kKey + R"("}})";
  const std::vector<Case> cases = {
      {"429 then success", {{429, rate_limited}, {200, host::to_json_text(answer("ok"))}}, 2, "", 2},
      {"500 until retries run out", {{500, R"({"error":{"message":"boom"}})"}, {500, "{}"}, {503, R"({"error":{"message":"down"}})"}},
       2, "OpenAI API error (status 503): down", 3},
      {"401 is not retried and hides the key", {{401, bad_key}}, 2, "OpenAI API error (status 401): Incorrect API key provided: ***", 1},
      {"malformed body", {{200, "<html>oops"}}, 2, "OpenAI returned a malformed response: <html>oops", 1},
      {"no choices", {{200, "{}"}}, 2, "OpenAI returned a malformed response: no choices", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with_fake("POST /v1/chat/completions", [&](FakeProvider& fake) -> host::Task<void> {
      for (const auto& [status, body] : c.replies) fake.reply_text(body, status);
      auto invoker = build_lm_invoker("openai/gpt-4o", kKey, fast_config(fake.base_url() + "/v1", c.retries));
      std::vector<Message> messages{Message::user("hi")};
      std::string error = co_await error_of(invoker->invoke(messages));
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(fake.requests().size(), c.requests);
      EXPECT_EQ(error.find(kKey), std::string::npos);
    });
  }
}

TEST(OpenAILMInvoker, GivesUpAfterTheTimeout) {
  with_fake("POST /v1/chat/completions", [](FakeProvider& fake) -> host::Task<void> {
    fake.reply_late(1.0);
    LMInvokerConfig config = fast_config(fake.base_url() + "/v1", 0);
    config.retry_config->timeout = 0.1;
    auto invoker = build_lm_invoker("openai/gpt-4o", kKey, config);
    std::vector<Message> messages{Message::user("hi")};
    bool timed_out = false;
    try {
      co_await invoker->invoke(messages);
    } catch (const host::TimeoutError&) {
      timed_out = true;
    }
    EXPECT_TRUE(timed_out);
  });
}

TEST(OpenAILMInvoker, StreamsDeltasToTheEmitterWithUsageAndAnalytics) {
  with_fake("POST /v1/chat/completions", [](FakeProvider& fake) -> host::Task<void> {
    fake.reply_sse({
        R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})",
        R"({"choices":[{"index":0,"delta":{"content":"Hel"},"finish_reason":null}]})",
        R"({"choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":null}]})",
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"echo","arguments":"{\"te"}}]},"finish_reason":null}]})",
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"xt\":\"x\"}"}}]},"finish_reason":null}]})",
        R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
        R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":7,"completion_tokens_details":{"reasoning_tokens":2}}})",
        "[DONE]",
    });
    LMInvokerConfig config = fast_config(fake.base_url() + "/v1");
    config.output_analytics = true;
    auto invoker = build_lm_invoker("openai/gpt-4o", kKey, config);
    auto recorder = std::make_shared<EventRecorder>();
    std::vector<Message> messages{Message::user("hi")};
    LMOutput out = co_await invoker->invoke(messages, EventRecorder::emitter(recorder));
    EXPECT_EQ(out.response, "Hello");
    EXPECT_EQ(out.tool_calls, (std::vector<ToolCall>{{"call_1", "echo", {{"text", "x"}}}}));
    EXPECT_EQ(out.token_usage, (TokenUsage{5, 7}));
    host::JsonObject body = fake.body(0);
    EXPECT_EQ(body.at("stream"), true);
    EXPECT_EQ(body.at("stream_options"), (host::Json{{"include_usage", true}}));
    if (recorder->events.size() != 3) {
      ADD_FAILURE() << "events: " << recorder->events.size();
      co_return;
    }
    EXPECT_EQ(recorder->events[0].value, "Hel");
    EXPECT_EQ(recorder->events[1].value, "lo");
    const auto& analytics = recorder->events[2].value.at("output_analytics");
    EXPECT_EQ(analytics.at("finish_reason"), "tool_calls");
    EXPECT_EQ(analytics.at("usage").at("completion_tokens_details").at("reasoning_tokens"), 2);
  });
}

// A server that sends its answer in large events (a gateway that re-chunks, batched tokens): the
// answer comes whole, however many such events there are.
TEST(OpenAILMInvoker, AnAnswerInLargeEventsComesWhole) {
  const LargeContentStream large = large_content_stream();
  const std::vector<std::string>& texts = large.texts;
  const std::vector<std::string>& events = large.events;
  with_fake("POST /v1/chat/completions", [&](FakeProvider& fake) -> host::Task<void> {
    fake.reply_sse(events);
    auto recorder = std::make_shared<EventRecorder>();
    std::vector<Message> messages{Message::user("hi")};
    LMOutput out = co_await fake.openai_invoker(kKey)->invoke(messages, EventRecorder::emitter(recorder));
    std::string whole;
    for (const auto& text : texts) whole += text;
    EXPECT_EQ(out.response, whole);
    EXPECT_EQ(out.finish_reason, "stop");
    EXPECT_EQ(recorder->chunks(), texts);
  });
}

TEST(OpenAILMInvoker, AzureNamesTheDeploymentAndVersionAndSendsTheKeyHeader) {
  with_fake("POST /openai/deployments/my-gpt/chat/completions", [](FakeProvider& fake) -> host::Task<void> {
    fake.reply_json(answer("hi there"));
    host::JsonObject credentials{{"api_key", kKey}, {"api_version", "2024-06-01"}};
    auto invoker = build_lm_invoker("azure-openai/" + fake.base_url() + ":my-gpt", credentials, fast_config(""));
    std::vector<Message> messages{Message::user("hi")};
    LMOutput out = co_await invoker->invoke(messages);
    EXPECT_EQ(out.response, "hi there");
    const auto& request = fake.requests().at(0);
    EXPECT_EQ(request.query.at("api-version"), "2024-06-01");
    EXPECT_EQ(request.header("api-key"), kKey);
    EXPECT_FALSE(request.header("Authorization"));
    EXPECT_FALSE(fake.body(0).contains("model"));
    EXPECT_EQ(host::to_json_text(static_cast<OpenAILMInvoker&>(*invoker).to_json()).find(kKey), std::string::npos);
  });
}

// OpenAI's own hosts, regional ones included, take max_completion_tokens (its reasoning models
// refuse max_tokens); so does Azure from the api-version dated 2024-09-01 on, undated ones, and
// its v1 route, which has none. A server elsewhere may know only max_tokens. Azure refuses
// stream_options before 2024-08-01.
TEST(OpenAILMInvoker, DecidesTheLimitFieldAndStreamOptionsByServer) {
  struct Case {
    std::string url;
    bool max_completion_tokens;
    bool stream_options;
  };
  const std::vector<Case> cases = {
      {"https://api.openai.com/v1/chat/completions", true, true},
      {"https://eu.api.openai.com/v1/chat/completions", true, true},
      {"https://api.openai.com.proxy.example/v1/chat/completions", false, true},
      {"https://notapi.openai.com/v1/chat/completions", false, true},
      {"http://127.0.0.1:8000/v1/chat/completions", false, true},
      {"https://res.openai.azure.com/openai/deployments/d/chat/completions?api-version=2024-06-01", false, false},
      {"https://res.openai.azure.com/openai/deployments/d/chat/completions?api-version=2024-05-01-preview", false, false},
      {"https://res.openai.azure.com/openai/deployments/d/chat/completions?api-version=2024-08-01-preview", false, true},
      {"https://res.openai.azure.com/openai/deployments/d/chat/completions?api-version=2024-09-01-preview", true, true},
      {"https://res.openai.azure.com/openai/deployments/d/chat/completions?api-version=2024-10-21", true, true},
      {"https://res.openai.azure.com/openai/deployments/d/chat/completions?api-version=2025-04-01-preview", true, true},
      {"https://res.openai.azure.com/openai/v1/chat/completions?api-version=preview", true, true},
      // Azure's v1 route takes no api-version at all.
      {"https://res.openai.azure.com/openai/v1/chat/completions", true, true},
      {"https://res.openai.azure.com.proxy.example/openai/v1/chat/completions", false, true},
      // Host names are compared without regard to case.
      {"https://R.OPENAI.AZURE.COM/openai/v1/chat/completions", true, true},
      {"https://API.OpenAI.com/v1/chat/completions", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ChatCompletionsEndpoint endpoint;
    endpoint.url = c.url;
    OpenAILMInvoker invoker(ModelId(ModelProvider::OPENAI, "gpt-4o"), endpoint);
    EXPECT_EQ(invoker.sends_max_completion_tokens(), c.max_completion_tokens);
    EXPECT_EQ(invoker.sends_stream_options(), c.stream_options);
  }
}

TEST(OpenAILMInvoker, SendsTheLimitAndStreamOptionsTheServerTakes) {
  with_fake("POST /v1/chat/completions", [](FakeProvider& fake) -> host::Task<void> {
    fake.reply_json(answer("ok"));
    fake.reply_json(answer("ok"));
    fake.reply_sse({R"({"choices":[{"index":0,"delta":{"content":"ok"},"finish_reason":"stop"}]})", "[DONE]"});
    std::vector<Message> messages{Message::user("hi")};
    ChatCompletionsEndpoint openai;
    openai.url = fake.base_url() + "/v1/chat/completions";
    openai.max_completion_tokens = true;
    OpenAILMInvoker reasoning(ModelId(ModelProvider::OPENAI, "o3-mini"), openai);
    host::JsonObject limit{{"max_tokens", 50}};
    co_await reasoning.invoke(messages, nullptr, limit);
    EXPECT_EQ(fake.body(0).at("max_completion_tokens"), 50);
    EXPECT_FALSE(fake.body(0).contains("max_tokens"));

    ChatCompletionsEndpoint old_server;
    old_server.url = fake.base_url() + "/v1/chat/completions?api-version=2024-06-01";
    OpenAILMInvoker azure(ModelId(ModelProvider::OPENAI, "gpt-4o"), old_server);
    co_await azure.invoke(messages, nullptr, limit);
    EXPECT_EQ(fake.body(1).at("max_tokens"), 50);
    co_await azure.invoke(messages, EventRecorder::emitter(std::make_shared<EventRecorder>()));
    EXPECT_EQ(fake.body(2).at("stream"), true);
    EXPECT_FALSE(fake.body(2).contains("stream_options"));
  });
}

// What the service says beside the text reaches the output: the finish reason, a refusal as the
// answer's text, and a tool call cut off at the token limit as an error that says so.
TEST(OpenAILMInvoker, ReadsFinishReasonsRefusalsAndCallsCutAtTheLimit) {
  struct Case {
    const char* name;
    bool stream;
    std::vector<std::string> reply;  // one JSON body, or the streamed pieces
    std::string response, finish_reason, error;
  };
  const std::string cut_call =
      R"("tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"write_file","arguments":"{\"path\":\"a.txt\",\"text\":\"It was a dark"}}])";
  const std::string cut_error =
      "OpenAI stopped at the output token limit (finish_reason length) inside the arguments of tool call 'write_file': "
      "raise max_completion_tokens or ask for a shorter answer";
  const std::vector<Case> cases = {
      {"length", false, {R"({"choices":[{"index":0,"message":{"role":"assistant","content":"It was"},"finish_reason":"length"}]})"},
       "It was", "length", ""},
      {"content filter", false, {R"({"choices":[{"index":0,"message":{"role":"assistant","content":""},"finish_reason":"content_filter"}]})"},
       "", "content_filter", ""},
      {"refusal", false,
       {R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"refusal":"I can't help with that."},"finish_reason":"stop"}]})"},
       "I can't help with that.", "stop", ""},
      {"refusal, streamed", true,
       {R"({"choices":[{"index":0,"delta":{"role":"assistant","content":null,"refusal":""},"finish_reason":null}]})",
        R"({"choices":[{"index":0,"delta":{"refusal":"I can't "},"finish_reason":null}]})",
        R"({"choices":[{"index":0,"delta":{"refusal":"help with that."},"finish_reason":"stop"}]})", "[DONE]"},
       "I can't help with that.", "stop", ""},
      {"call cut at the limit", false,
       {R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,)" + cut_call + R"(},"finish_reason":"length"}]})"},
       "", "", cut_error},
      {"call cut at the limit, streamed", true,
       {R"({"choices":[{"index":0,"delta":{)" + cut_call + R"(},"finish_reason":null}]})",
        R"({"choices":[{"index":0,"delta":{},"finish_reason":"length"}]})", "[DONE]"},
       "", "", cut_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with_fake("POST /v1/chat/completions", [&](FakeProvider& fake) -> host::Task<void> {
      if (c.stream)
        fake.reply_sse(c.reply);
      else
        fake.reply_json(host::parse_json(c.reply.at(0)));
      auto invoker = build_lm_invoker("openai/gpt-4o", kKey, fast_config(fake.base_url() + "/v1"));
      std::vector<Message> messages{Message::user("hi")};
      auto recorder = std::make_shared<EventRecorder>();
      std::shared_ptr<tavren_core::EventEmitter> emitter = c.stream ? EventRecorder::emitter(recorder) : nullptr;
      LMOutput out;
      std::string error = co_await error_of([&]() -> host::Task<void> {
        out = co_await invoker->invoke(messages, emitter);
      }());
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(out.response, c.response);
      EXPECT_EQ(out.finish_reason, c.finish_reason);
    });
  }
}

// Servers that speak the format but count every call at index 0 tell the calls apart by id.
TEST(OpenAILMInvoker, ANewIdAtAnIndexStartsANewCall) {
  with_fake("POST /v1/chat/completions", [](FakeProvider& fake) -> host::Task<void> {
    fake.reply_sse({
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"weather","arguments":"{\"city\":"}}]}}]})",
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"Paris\"}"}}]}}]})",
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_b","type":"function","function":{"name":"clock","arguments":""}}]}}]})",
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_b","function":{"arguments":"{}"}}]}}]})",
        R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})", "[DONE]"});
    auto invoker = build_lm_invoker("openai-compatible/" + fake.base_url() + "/v1:local-model", nullptr, fast_config(""));
    std::vector<Message> messages{Message::user("hi")};
    LMOutput out = co_await invoker->invoke(messages, EventRecorder::emitter(std::make_shared<EventRecorder>()));
    EXPECT_EQ(out.tool_calls, (std::vector<ToolCall>{{"call_a", "weather", {{"city", "Paris"}}}, {"call_b", "clock", {}}}));
  });
}

// A server that names no call: each call gets an id of its own, whole or streamed, and goes back
// under it with its result; a call the server named keeps its id.
TEST(OpenAILMInvoker, CallsTheServerLeftUnnamedGetIdsOfTheirOwn) {
  const std::string unnamed = R"({"type":"function","function":{"name":"weather","arguments":"{\"city\":\"Paris\"}"}})";
  const std::string named = R"({"id":"call_rome","type":"function","function":{"name":"weather","arguments":"{\"city\":\"Rome\"}"}})";
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    with_fake("POST /v1/chat/completions", [&](FakeProvider& fake) -> host::Task<void> {
      auto indexed = [](std::string call, int index) { return R"({"index":)" + std::to_string(index) + "," + call.substr(1); };
      if (stream)
        fake.reply_sse({R"({"choices":[{"index":0,"delta":{"tool_calls":[)" + indexed(unnamed, 0) + "]}}]}",
                        R"({"choices":[{"index":0,"delta":{"tool_calls":[)" + indexed(unnamed, 1) + "]}}]}",
                        R"({"choices":[{"index":0,"delta":{"tool_calls":[)" + indexed(named, 2) + "]}}]}",
                        R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})", "[DONE]"});
      else
        fake.reply_json(host::parse_json(R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[)" +
                                         unnamed + "," + unnamed + "," + named + R"(]},"finish_reason":"tool_calls"}]})"));
      fake.reply_json(answer("Sunny."));
      auto invoker = build_lm_invoker("openai-compatible/" + fake.base_url() + "/v1:local-model", nullptr, fast_config(""));
      std::vector<Message> messages{Message::user("Weather?")};
      auto emitter = stream ? EventRecorder::emitter(std::make_shared<EventRecorder>()) : nullptr;
      LMOutput out = co_await invoker->invoke(messages, emitter);
      if (out.tool_calls.size() != 3) {
        ADD_FAILURE() << out.tool_calls.size();
        co_return;
      }
      std::set<std::string> ids;
      for (const ToolCall& call : out.tool_calls) {
        EXPECT_FALSE(call.id.empty());
        ids.insert(call.id);
      }
      EXPECT_EQ(ids.size(), 3u);
      EXPECT_EQ(out.tool_calls[2].id, "call_rome");
      messages.push_back(Message::assistant(out.tool_calls));
      std::vector<ToolResult> results;
      for (const ToolCall& call : out.tool_calls) results.push_back({call.id, "sunny"});
      messages.push_back(Message::user(std::move(results)));
      co_await invoker->invoke(messages);
      const host::JsonObject body = fake.body(1);
      const host::JsonArray& sent = body.at("messages").as_array();
      if (sent.size() != 5) {
        ADD_FAILURE() << host::to_json_text(sent);
        co_return;
      }
      const host::JsonArray& calls = sent[1].at("tool_calls").as_array();
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(calls.at(i).at("id"), host::Json(out.tool_calls[i].id));
        EXPECT_EQ(sent[2 + i].at("tool_call_id"), host::Json(out.tool_calls[i].id));
      }
    });
  }
}

// The public provider wants a key: without one a call fails before any request, saying which
// variable is missing, wherever the base URL points. A server reached as OpenAI-compatible may
// take none.
TEST(OpenAILMInvoker, WithoutAKeyOnlyAnOpenAICompatibleServerIsCalled) {
  with_fake("POST /v1/chat/completions", [](FakeProvider& fake) -> host::Task<void> {
    host::testing::ScopedEnvVar no_openai_key("OPENAI_API_KEY", nullptr);
    host::testing::ScopedEnvVar no_compatible_key("OPENAI_COMPATIBLE_API_KEY", nullptr);
    fake.reply_json(answer("ok"));
    std::vector<Message> messages{Message::user("hi")};
    auto openai = build_lm_invoker("openai/gpt-4o", nullptr, fast_config(fake.base_url() + "/v1"));
    EXPECT_EQ(co_await error_of(openai->invoke(messages)),
              "OpenAI API key not set: set the OPENAI_API_KEY environment variable or pass an API key");
    EXPECT_TRUE(fake.requests().empty());

    auto local = build_lm_invoker("openai-compatible/" + fake.base_url() + "/v1:local-model", nullptr, fast_config(""));
    EXPECT_EQ((co_await local->invoke(messages)).response, "ok");
    EXPECT_EQ(fake.requests().size(), 1u);
    for (const auto& request : fake.requests()) EXPECT_FALSE(request.header("Authorization"));
  });
}

}  // namespace
}  // namespace tavren_inference::providers
