// The Messages API invoker against a loopback fake.
#include "platform/tavren_inference/providers/anthropic_lm_invoker.hpp"

#include <gtest/gtest.h>

#include "platform/tavren_inference/lm_invoker_registry.hpp"
#include "platform/tavren_inference/providers/testing/fake_provider.hpp"

namespace tavren_inference::providers {
namespace {

using testing::error_of;
using testing::EventRecorder;
using testing::FakeProvider;
using testing::with_fake;

LMInvokerConfig config_with_one_quick_retry(const FakeProvider& fake) {
  LMInvokerConfig config;
  config.retry_config = tavren_core::RetryConfig{};
  config.retry_config->max_retries = 1;
  config.retry_config->base_delay = 0.01;
  config.extra["base_url"] = fake.base_url();
  return config;
}

TEST(AnthropicLMInvoker, SendsSystemToolUseAndToolResultBlocks) {
  with_fake("POST /v1/messages", [](FakeProvider& fake) -> host::Task<void> {
    fake.reply_json(host::parse_json(R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x",
        "content":[{"type":"text","text":"Calling."},{"type":"tool_use","id":"toolu_2","name":"add","input":{"a":2}}],
        "stop_reason":"tool_use","usage":{"input_tokens":30,"output_tokens":8}})"));
    fake.reply_text(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", 529);
    fake.reply_text(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", 529);
    auto invoker = build_lm_invoker("anthropic/claude-x", "ak-secret", config_with_one_quick_retry(fake));
    invoker->set_tool_definitions({{"add", "Adds", {{"type", "object"}}}});
    std::vector<Message> messages{Message::system("Rules."), Message::user("Add"),
                                  Message::assistant(std::vector<ToolCall>{{"toolu_1", "add", {{"a", 1}}}}),
                                  Message::user(std::vector<ToolResult>{{"toolu_1", 1}}), Message::user("Again")};
    LMOutput out = co_await invoker->invoke(messages);
    EXPECT_EQ(out.response, "Calling.");
    EXPECT_EQ(out.tool_calls, (std::vector<ToolCall>{{"toolu_2", "add", {{"a", 2}}}}));
    EXPECT_EQ(out.token_usage, (TokenUsage{30, 8}));
    const auto& request = fake.requests().at(0);
    EXPECT_EQ(request.header("x-api-key"), "ak-secret");
    EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(fake.body(0), host::parse_json(R"({"model":"claude-x","max_tokens":4096,"system":"Rules.","messages":[
        {"role":"user","content":[{"type":"text","text":"Add"}]},
        {"role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"add","input":{"a":1}}]},
        {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"1"},{"type":"text","text":"Again"}]}],
        "tools":[{"name":"add","description":"Adds","input_schema":{"type":"object"}}]})"));
    std::string error = co_await error_of(invoker->invoke(messages));
    EXPECT_EQ(error, "Anthropic API error (status 529): Overloaded");
  });
}

TEST(AnthropicLMInvoker, ReadsStreamedEvents) {
  with_fake("POST /v1/messages", [](FakeProvider& fake) -> host::Task<void> {
    fake.reply_sse(
        {R"({"type":"message_start","message":{"id":"m","content":[],"usage":{"input_tokens":11,"output_tokens":1}}})",
         R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
         R"({"type":"ping"})",
         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})",
         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" you"}})",
         R"({"type":"content_block_stop","index":0})",
         R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_9","name":"echo","input":{}}})",
         R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"t\":"}})",
         R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"1}"}})",
         R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":15}})",
         R"({"type":"message_stop"})"},
        {"message_start", "content_block_start", "ping", "content_block_delta", "content_block_delta", "content_block_stop",
         "content_block_start", "content_block_delta", "content_block_delta", "message_delta", "message_stop"});
    auto invoker = build_lm_invoker("anthropic/claude-x", "ak-secret", config_with_one_quick_retry(fake));
    auto recorder = std::make_shared<EventRecorder>();
    auto emitter = EventRecorder::emitter(recorder);
    std::vector<Message> messages{Message::user("hi")};
    LMOutput out = co_await invoker->invoke(messages, emitter);
    EXPECT_EQ(out.response, "Hi you");
    EXPECT_EQ(recorder->chunks(), (std::vector<std::string>{"Hi", " you"}));
    EXPECT_EQ(out.tool_calls, (std::vector<ToolCall>{{"toolu_9", "echo", {{"t", 1}}}}));
    EXPECT_EQ(out.token_usage, (TokenUsage{11, 15}));
    EXPECT_EQ(fake.body(0).at("stream"), true);
  });
}

// With extended thinking the answer opens with signed thinking blocks (or redacted ones), and the
// next request of a tool loop must carry them, unchanged and first, in the turn of the calls.
TEST(AnthropicLMInvoker, KeepsThinkingBlocksAndSendsThemBackBeforeTheCalls) {
  const std::vector<Reasoning> reasoning = {{"Let me add 2.", "sig-1"}, {"", "", "encrypted-2"}};
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    with_fake("POST /v1/messages", [&](FakeProvider& fake) -> host::Task<void> {
      if (stream)
        fake.reply_sse(
            {R"({"type":"message_start","message":{"id":"m","content":[],"usage":{"input_tokens":11,"output_tokens":1}}})",
             R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Let me"}})",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":" add 2."}})",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig-1"}})",
             R"({"type":"content_block_stop","index":0})",
             R"({"type":"content_block_start","index":1,"content_block":{"type":"redacted_thinking","data":"encrypted-2"}})",
             R"({"type":"content_block_stop","index":1})",
             R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}})",
             R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"Adding."}})",
             R"({"type":"content_block_stop","index":2})",
             R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"toolu_1","name":"add","input":{}}})",
             R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{\"a\":2}"}})",
             R"({"type":"content_block_stop","index":3})",
             R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":30}})",
             R"({"type":"message_stop"})"});
      else
        fake.reply_json(host::parse_json(R"({"id":"m","type":"message","role":"assistant","content":[
            {"type":"thinking","thinking":"Let me add 2.","signature":"sig-1"},
            {"type":"redacted_thinking","data":"encrypted-2"},
            {"type":"text","text":"Adding."},
            {"type":"tool_use","id":"toolu_1","name":"add","input":{"a":2}}],
            "stop_reason":"tool_use","usage":{"input_tokens":11,"output_tokens":30}})"));
      fake.reply_json(host::parse_json(R"({"id":"m2","type":"message","role":"assistant",
          "content":[{"type":"text","text":"2"}],"stop_reason":"end_turn"})"));
      auto invoker = build_lm_invoker("anthropic/claude-x", "ak-secret", config_with_one_quick_retry(fake));
      auto recorder = std::make_shared<EventRecorder>();
      std::shared_ptr<tavren_core::EventEmitter> emitter = stream ? EventRecorder::emitter(recorder) : nullptr;
      std::vector<Message> messages{Message::user("Add 2")};
      LMOutput out = co_await invoker->invoke(messages, emitter);
      EXPECT_EQ(reasoning_to_json(out.reasoning), reasoning_to_json(reasoning));
      EXPECT_EQ(out.response, "Adding.");
      if (stream) {
        EXPECT_EQ(recorder->chunks(), (std::vector<std::string>{"Adding."}));
      }
      EXPECT_EQ(out.tool_calls, (std::vector<ToolCall>{{"toolu_1", "add", {{"a", 2}}}}));

      Message turn = Message::assistant(out.tool_calls);
      turn.reasoning = out.reasoning;
      messages.push_back(std::move(turn));
      messages.push_back(Message::user(std::vector<ToolResult>{{"toolu_1", 2}}));
      co_await invoker->invoke(messages);
      EXPECT_EQ(fake.body(1).at("messages").at(1), host::parse_json(R"({"role":"assistant","content":[
          {"type":"thinking","thinking":"Let me add 2.","signature":"sig-1"},
          {"type":"redacted_thinking","data":"encrypted-2"},
          {"type":"tool_use","id":"toolu_1","name":"add","input":{"a":2}}]})"));
    });
  }
}

TEST(AnthropicLMInvoker, ReportsAnOrdinaryEndOfTurnAsStop) {
  const std::vector<std::pair<std::string, std::string>> reasons = {
      {"end_turn", "stop"}, {"stop_sequence", "stop"}, {"tool_use", "tool_use"}, {"max_tokens", "max_tokens"}};
  for (const auto& [given, reported] : reasons) {
    SCOPED_TRACE(given);
    with_fake("POST /v1/messages", [&](FakeProvider& fake) -> host::Task<void> {
      fake.reply_sse({R"({"type":"message_start","message":{"id":"m","content":[]}})",
                      R"({"type":"message_delta","delta":{"stop_reason":")" + given + R"("}})",
                      R"({"type":"message_stop"})"},
                     {"message_start", "message_delta", "message_stop"});
      LMInvokerConfig config = config_with_one_quick_retry(fake);
      config.output_analytics = true;
      auto invoker = build_lm_invoker("anthropic/claude-x", "ak-secret", config);
      auto recorder = std::make_shared<EventRecorder>();
      std::vector<Message> messages{Message::user("hi")};
      LMOutput out = co_await invoker->invoke(messages, EventRecorder::emitter(recorder));
      EXPECT_EQ(recorder->output_analytics().at("finish_reason"), host::Json(reported));
      EXPECT_EQ(out.finish_reason, reported);
    });
  }
}

// A file-writing call that reaches max_tokens stops in the middle of its input: an error that
// names the limit, whole or streamed, never a call run with half its arguments.
TEST(AnthropicLMInvoker, ACallCutAtMaxTokensNamesTheLimit) {
  const std::string error =
      "Anthropic stopped at the output token limit (stop_reason max_tokens, max_tokens 4096) inside tool call "
      "'write_file': raise max_tokens or ask for a shorter answer";
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    with_fake("POST /v1/messages", [&](FakeProvider& fake) -> host::Task<void> {
      if (stream)
        fake.reply_sse(
            {R"({"type":"message_start","message":{"id":"m","content":[],"usage":{"input_tokens":11,"output_tokens":1}}})",
             R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_1","name":"write_file","input":{}}})",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"path\":\"a.txt\",\"text\":\"It was a dark"}})",
             R"({"type":"content_block_stop","index":0})",
             R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":4096}})",
             R"({"type":"message_stop"})"});
      else
        fake.reply_json(host::parse_json(R"({"id":"m","type":"message","role":"assistant","content":[
            {"type":"tool_use","id":"toolu_1","name":"write_file","input":{"path":"a.txt"}}],
            "stop_reason":"max_tokens","usage":{"input_tokens":11,"output_tokens":4096}})"));
      auto invoker = build_lm_invoker("anthropic/claude-x", "ak-secret", config_with_one_quick_retry(fake));
      std::vector<Message> messages{Message::user("Write the novel to a.txt")};
      auto recorder = std::make_shared<EventRecorder>();
      std::shared_ptr<tavren_core::EventEmitter> emitter = stream ? EventRecorder::emitter(recorder) : nullptr;
      EXPECT_EQ(co_await error_of(invoker->invoke(messages, emitter)), error);
    });
  }
}

}  // namespace
}  // namespace tavren_inference::providers
