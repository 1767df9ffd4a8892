// Stop sequences reach every service as the list of texts it takes, under its own name.
#include "platform/tavren_inference/providers/stop_sequences.hpp"

#include <gtest/gtest.h>

#include "platform/tavren_inference/providers/anthropic_lm_invoker.hpp"
#include "platform/tavren_inference/providers/bedrock_lm_invoker.hpp"
#include "platform/tavren_inference/providers/google_lm_invoker.hpp"
#include "platform/tavren_inference/providers/openai_lm_invoker.hpp"

namespace tavren_inference::providers {
namespace {

host::Json field_of(const host::JsonObject& body, std::string_view key) {
  const host::Json* value = host::find(body, key);
  return value ? *value : host::Json(nullptr);
}

TEST(StopSequences, GoAsAListUnderEachServicesOwnName) {
  const std::vector<Message> messages{Message::user("hi")};
  struct Case {
    const char* hyperparameters;
    const char* sent;
  };
  const std::vector<Case> cases = {
      {R"({"stop": "END"})", R"(["END"])"},
      {R"({"stop": ["END", "STOP"]})", R"(["END", "STOP"])"},
      {R"({"stop_sequences": "END"})", R"(["END"])"},
      // Both names: one list, neither dropped, a text given twice sent once.
      {R"({"stop": "END", "stop_sequences": ["STOP", "END"]})", R"(["END", "STOP"])"},
      {R"({"stop_sequences": ["STOP"], "stop": ["END"]})", R"(["END", "STOP"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hyperparameters);
    const host::JsonObject hyperparameters = host::parse_json(c.hyperparameters).as_object();
    const host::Json sent = host::parse_json(c.sent);
    const host::JsonObject anthropic = AnthropicLMInvoker::request_body("claude-x", messages, {}, hyperparameters);
    EXPECT_EQ(field_of(anthropic, "stop_sequences"), sent);
    EXPECT_FALSE(anthropic.contains("stop"));
    const host::JsonObject google = GoogleLMInvoker::request_body(messages, {}, hyperparameters);
    EXPECT_EQ(field_of(google, "generationConfig"), host::Json(host::JsonObject{{"stopSequences", sent}}));
    const host::JsonObject bedrock = BedrockLMInvoker::request_body(messages, {}, hyperparameters);
    EXPECT_EQ(field_of(bedrock, "inferenceConfig"), host::Json(host::JsonObject{{"stopSequences", sent}}));
    EXPECT_FALSE(bedrock.contains("additionalModelRequestFields"));
    const host::JsonObject chat = OpenAILMInvoker::request_body("gpt-4o", messages, {}, hyperparameters);
    EXPECT_EQ(field_of(chat, "stop"), sent);
    EXPECT_FALSE(chat.contains("stop_sequences"));
  }
}

}  // namespace
}  // namespace tavren_inference::providers
