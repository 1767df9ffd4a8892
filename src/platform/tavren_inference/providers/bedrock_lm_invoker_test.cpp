// SigV4 against the published example, and the Converse invoker against a fake that checks the
// signature with a known key.
#include "platform/tavren_inference/providers/bedrock_lm_invoker.hpp"

#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "platform/tavren_inference/lm_invoker_registry.hpp"
#include "platform/tavren_inference/providers/testing/fake_provider.hpp"

namespace tavren_inference::providers {
namespace {

using testing::error_of;
using testing::EventRecorder;
using testing::FakeProvider;
using testing::with_fake;

const AwsCredentials kExampleKey{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};

TEST(SigV4, MatchesThePublishedExampleSignature) {
  SignedRequestParts request{"GET", "https://example.amazonaws.com/", {}, ""};
  sign_sigv4(request, kExampleKey, "us-east-1", "service", "20150830T123600Z");
  EXPECT_EQ(net::find_header(request.headers, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
  EXPECT_EQ(net::find_header(request.headers, "x-amz-date"), "20150830T123600Z");
}

// What a Bedrock endpoint does: rebuild the signature from what arrived and compare.
bool signature_holds(const net::ServerRequest& request, const std::string& base_url, const AwsCredentials& key) {
  auto authorization = request.header("Authorization");
  auto date = request.header("x-amz-date");
  if (!authorization || !date) return false;
  SignedRequestParts rebuilt{request.method, base_url + request.target, {}, request.body};
  for (const auto& [name, value] : request.headers)
    if (net::iequals(name, "content-type") || net::iequals(name, "x-amz-security-token")) rebuilt.headers.emplace_back(name, value);
  sign_sigv4(rebuilt, key, "eu-west-1", "bedrock", *date);
  return net::find_header(rebuilt.headers, "Authorization") == *authorization;
}

TEST(BedrockLMInvoker, SignsTheConverseRequestAndReadsToolUse) {
  const std::string model = "us.anthropic.claude-sonnet-4-20250514-v1:0";
  with_fake("POST /model/" + model + "/converse", [&](FakeProvider& fake) -> host::Task<void> {
    fake.reply_json(host::parse_json(R"({"output":{"message":{"role":"assistant","content":[{"text":"Let me add."},
        {"toolUse":{"toolUseId":"tu_1","name":"add","input":{"a":1}}}]}},"stopReason":"tool_use",
        "usage":{"inputTokens":12,"outputTokens":6,"totalTokens":18}})"));
    fake.reply_text(R"({"message":"The security token included in the request is invalid."})", 403);
    host::JsonObject credentials{{"aws_access_key_id", kExampleKey.access_key_id},
                                 {"aws_secret_access_key", kExampleKey.secret_access_key},
                                 {"aws_session_token", "session-1"},
                                 {"region", "eu-west-1"}};
    LMInvokerConfig config;
    config.extra["base_url"] = fake.base_url();
    config.default_hyperparameters = host::JsonObject{{"max_tokens", 256}, {"top_k", 5}};
    auto invoker = build_lm_invoker("bedrock/" + model, credentials, config);
    invoker->set_tool_definitions({{"add", "Adds", {{"type", "object"}}}});
    std::vector<Message> messages{Message::system("Sys."), Message::user("Add"),
                                  Message::assistant(std::vector<ToolCall>{{"tu_0", "add", {{"a", 0}}}}),
                                  Message::user(std::vector<ToolResult>{{"tu_0", "0"}})};
    LMOutput out = co_await invoker->invoke(messages);
    EXPECT_EQ(out.response, "Let me add.");
    EXPECT_EQ(out.tool_calls, (std::vector<ToolCall>{{"tu_1", "add", {{"a", 1}}}}));
    EXPECT_EQ(out.token_usage, (TokenUsage{12, 6}));
    const auto& request = fake.requests().at(0);
    EXPECT_TRUE(signature_holds(request, fake.base_url(), kExampleKey));
    EXPECT_FALSE(signature_holds(request, fake.base_url(), {kExampleKey.access_key_id, "wrong-secret", ""}));
    EXPECT_EQ(request.header("x-amz-security-token"), "session-1");
    EXPECT_EQ(fake.body(0), host::parse_json(R"({"messages":[
        {"role":"user","content":[{"text":"Add"}]},
        {"role":"assistant","content":[{"toolUse":{"toolUseId":"tu_0","name":"add","input":{"a":0}}}]},
        {"role":"user","content":[{"toolResult":{"toolUseId":"tu_0","content":[{"text":"0"}]}}]}],
        "system":[{"text":"Sys."}],
        "toolConfig":{"tools":[{"toolSpec":{"name":"add","description":"Adds","inputSchema":{"json":{"type":"object"}}}}]},
        "inferenceConfig":{"maxTokens":256},"additionalModelRequestFields":{"top_k":5}})"));
    std::string error = co_await error_of(invoker->invoke(messages));
    EXPECT_EQ(error, "Bedrock API error (status 403): The security token included in the request is invalid.");
    const std::string settings = host::to_json_text(static_cast<BedrockLMInvoker&>(*invoker).to_json());
    EXPECT_EQ(settings.find(kExampleKey.secret_access_key), std::string::npos);
  });
}

// A Claude model with thinking on (additionalModelRequestFields) answers with reasoning blocks,
// signed or redacted, which the next step of a tool loop must carry, unchanged and first, in its
// turn of calls.
TEST(BedrockLMInvoker, KeepsReasoningBlocksAndSendsThemBackBeforeTheCalls) {
  const std::string model = "us.anthropic.claude-sonnet-4-20250514-v1:0";
  with_fake("POST /model/" + model + "/converse", [&](FakeProvider& fake) -> host::Task<void> {
    fake.reply_json(host::parse_json(R"({"output":{"message":{"role":"assistant","content":[
        {"reasoningContent":{"reasoningText":{"text":"Add 1.","signature":"sig-1"}}},
        {"reasoningContent":{"redactedContent":"ZW5jcnlwdGVk"}},
        {"toolUse":{"toolUseId":"tu_1","name":"add","input":{"a":1}}}]}},"stopReason":"tool_use"})"));
    fake.reply_json(host::parse_json(R"({"output":{"message":{"role":"assistant","content":[{"text":"1"}]}},
        "stopReason":"end_turn"})"));
    LMInvokerConfig config;
    config.extra["base_url"] = fake.base_url();
    config.default_hyperparameters =
        host::JsonObject{{"thinking", host::JsonObject{{"type", "enabled"}, {"budget_tokens", 1024}}}};
    auto invoker = build_lm_invoker("bedrock/" + model,
                                    host::JsonObject{{"aws_access_key_id", kExampleKey.access_key_id},
                                                     {"aws_secret_access_key", kExampleKey.secret_access_key}},
                                    config);
    std::vector<Message> messages{Message::user("Add")};
    LMOutput out = co_await invoker->invoke(messages);
    EXPECT_EQ(host::Json(reasoning_to_json(out.reasoning)),
              host::Json(reasoning_to_json({{"Add 1.", "sig-1"}, {"", "", "ZW5jcnlwdGVk"}})));
    EXPECT_EQ(out.response, "");
    Message turn = Message::assistant(out.tool_calls);
    turn.reasoning = out.reasoning;
    messages.push_back(std::move(turn));
    messages.push_back(Message::user(std::vector<ToolResult>{{"tu_1", "1"}}));
    co_await invoker->invoke(messages);
    EXPECT_EQ(fake.body(1).at("messages").at(1), host::parse_json(R"({"role":"assistant","content":[
        {"reasoningContent":{"reasoningText":{"text":"Add 1.","signature":"sig-1"}}},
        {"reasoningContent":{"redactedContent":"ZW5jcnlwdGVk"}},
        {"toolUse":{"toolUseId":"tu_1","name":"add","input":{"a":1}}}]})"));
  });
}

TEST(BedrockLMInvoker, ReportsAnOrdinaryEndOfTurnAsStop) {
  const std::vector<std::pair<std::string, std::string>> reasons = {
      {"end_turn", "stop"}, {"stop_sequence", "stop"}, {"tool_use", "tool_use"}, {"max_tokens", "max_tokens"}};
  for (const auto& [given, reported] : reasons) {
    SCOPED_TRACE(given);
    with_fake("POST /model/m/converse", [&](FakeProvider& fake) -> host::Task<void> {
      fake.reply_json(host::parse_json(R"({"output":{"message":{"role":"assistant","content":[{"text":"Hi"}]}},
          "stopReason":")" + given + R"("})"));
      LMInvokerConfig config;
      config.extra["base_url"] = fake.base_url();
      config.output_analytics = true;
      host::JsonObject credentials{{"aws_access_key_id", kExampleKey.access_key_id},
                                   {"aws_secret_access_key", kExampleKey.secret_access_key}};
      auto invoker = build_lm_invoker("bedrock/m", credentials, config);
      auto recorder = std::make_shared<EventRecorder>();
      std::vector<Message> messages{Message::user("hi")};
      LMOutput out = co_await invoker->invoke(messages, EventRecorder::emitter(recorder));
      EXPECT_EQ(recorder->output_analytics().at("finish_reason"), host::Json(reported));
      EXPECT_EQ(out.finish_reason, reported);
    });
  }
}

TEST(BedrockLMInvoker, RefusesToBuildWithoutKeys) {
  EXPECT_THROW(build_lm_invoker("bedrock/m", host::JsonObject{{"region", "x"}}), host::ValueError);
}

}  // namespace
}  // namespace tavren_inference::providers
