// With thinking on, the services refuse a request whose max_tokens is not above the thinking
// budget: none given, the request's limit is above it; one given at or below it is refused here.
#include "platform/tavren_inference/providers/thinking_budget.hpp"

#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "platform/tavren_inference/lm_invoker_registry.hpp"
#include "platform/tavren_inference/providers/anthropic_lm_invoker.hpp"
#include "platform/tavren_inference/providers/bedrock_lm_invoker.hpp"
#include "platform/tavren_inference/providers/testing/fake_provider.hpp"

namespace tavren_inference::providers {
namespace {

using testing::error_of;
using testing::FakeProvider;
using testing::with_fake;

host::JsonObject thinking(std::int64_t budget) {
  return {{"thinking", host::JsonObject{{"type", "enabled"}, {"budget_tokens", budget}}}};
}

TEST(ThinkingBudget, TheLimitSentIsAboveTheBudgetOrTheRequestIsRefusedNamingBoth) {
  const std::vector<Message> messages{Message::user("hi")};
  struct Case {
    const char* name;
    host::JsonObject hyperparameters;
    host::Json anthropic;  // max_tokens sent, unless refused
    host::Json bedrock;    // inferenceConfig.maxTokens sent (null: none), unless refused
    std::string error;     // of both, after the provider's name; empty: none
  };
  host::JsonObject at_budget = thinking(10000), below_budget = thinking(10000), above_budget = thinking(1024);
  at_budget["max_tokens"] = 10000;
  below_budget["max_tokens"] = 4096;
  above_budget["max_tokens"] = 2048;
  host::JsonObject off{{"thinking", host::JsonObject{{"type", "disabled"}}}, {"max_tokens", 100}};
  const std::vector<Case> cases = {
      {"no thinking", {}, 4096, nullptr, ""},
      {"budget without max_tokens", thinking(10000), 10000 + 4096, nullptr, ""},
      {"max_tokens above the budget", above_budget, 2048, 2048, ""},
      {"thinking off", off, 100, 100, ""},
      {"max_tokens at the budget", at_budget, nullptr, nullptr,
       " max_tokens (10000) must be greater than the thinking budget_tokens (10000): raise max_tokens or leave it out"},
      {"max_tokens below the budget", below_budget, nullptr, nullptr,
       " max_tokens (4096) must be greater than the thinking budget_tokens (10000): raise max_tokens or leave it out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const host::JsonObject body = AnthropicLMInvoker::request_body("claude-x", messages, {}, c.hyperparameters);
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(body.at("max_tokens"), c.anthropic);
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.what(), "Anthropic" + c.error);
    }
    try {
      const host::Json body(BedrockLMInvoker::request_body(messages, {}, c.hyperparameters));
      EXPECT_EQ(c.error, "");
      const host::Json* limit = host::find_path(body, {"inferenceConfig", "maxTokens"});
      EXPECT_EQ(limit ? *limit : host::Json(nullptr), c.bedrock);
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.what(), "Bedrock" + c.error);
    }
  }
}

TEST(ThinkingBudget, ARefusedLimitSendsNothing) {
  with_fake("POST /v1/messages", [](FakeProvider& fake) -> host::Task<void> {
    LMInvokerConfig config;
    config.extra["base_url"] = fake.base_url();
    config.retry_config = tavren_core::RetryConfig{};
    config.retry_config->max_retries = 0;
    auto invoker = build_lm_invoker("anthropic/claude-x", "a-key", config);
    std::vector<Message> messages{Message::user("hi")};
    host::JsonObject hyperparameters = thinking(10000);
    hyperparameters["max_tokens"] = 4096;
    const std::string error = co_await error_of(invoker->invoke(messages, nullptr, hyperparameters));
    EXPECT_NE(error.find("max_tokens (4096)"), std::string::npos) << error;
    EXPECT_TRUE(fake.requests().empty());
  });
}

}  // namespace
}  // namespace tavren_inference::providers
