// The currency tool: configuration from the run's metadata or the agent default, the tenant
// check, the arithmetic and its text, and the command it answers with.
#include <gtest/gtest.h>

#include <cstdlib>

#include "examples/tools/langchain_currency_exchange_tool.hpp"
#include "host/errors.hpp"
#include "platform/langgraph/command.hpp"
#include "tavren_agents/tools/tool_config_injector.hpp"

namespace tavren_agents::examples::tools {
namespace {

using host::Json;
using host::JsonObject;

std::shared_ptr<CurrencyExchangeTool> injected_tool() {
  auto tool = std::make_shared<CurrencyExchangeTool>();
  tavren_agents::tools::inject_config_methods_into_tool(*tool, currency_config_schema());
  return tool;
}

langchain_core::RunnableConfig with_metadata(JsonObject metadata) {
  langchain_core::RunnableConfig config;
  config.metadata_mut() = std::move(metadata);
  return config;
}

std::string answer(const langchain_core::ToolOutput& output) {
  if (const auto* command = output.object_if<::langgraph::Command>())
    return std::string(command->update.at("result").as_string());
  return std::string(output.value().as_string());
}

TEST(CurrencyExchangeTool, ConvertsAtTheTenantsRate) {
  struct Case {
    std::string tenant, key;
    JsonObject args;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"premium_corp", "goldtier_pw_907", {{"amount", 100}, {"from_currency", "USD"}, {"to_currency", "EUR"}},
       "💱 100.0 USD = 85.00 EUR (tenant: premium_corp)"},
      {"premium_corp", "goldtier_pw_907", {{"amount", 100}, {"from_currency", "EUR"}, {"to_currency", "USD"}},
       "💱 100.0 EUR = 117.65 USD (tenant: premium_corp)"},
      {"standard_business", "basicplan_pw_318", {{"amount", 100}, {"from_currency", "USD"}, {"to_currency", "EUR"}},
       "💱 100.0 USD = 150.00 EUR (tenant: standard_business)"},
      {"standard_business", "basicplan_pw_318", {{"amount", 100}, {"from_currency", "EUR"}, {"to_currency", "USD"}},
       "💱 100.0 EUR = 66.67 USD (tenant: standard_business)"},
      {"premium_corp", "goldtier_pw_907", {{"amount", 100}, {"from_currency", "usd"}, {"to_currency", "EUR"}},
       "💱 100.0 usd = 117.65 EUR (tenant: premium_corp)"},
      {"premium_corp", "goldtier_pw_907", {{"amount", 100}, {"from_currency", "USD"}, {"to_currency", "USD"}},
       "💱 100.0 USD = 85.00 USD (tenant: premium_corp)"},
      {"standard_business", "basicplan_pw_318", {{"amount", 0.01}, {"from_currency", "USD"}, {"to_currency", "EUR"}},
       "💱 0.01 USD = 0.01 EUR (tenant: standard_business)"},
      {"premium_corp", "basicplan_pw_318", {{"amount", 100}, {"from_currency", "USD"}, {"to_currency", "EUR"}},
       "❌ Invalid tenant: premium_corp"},
      {"nobody", "x", {{"amount", 100}, {"from_currency", "USD"}, {"to_currency", "EUR"}}, "❌ Invalid tenant: nobody"},
  };
  auto tool = injected_tool();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    const auto output = tool->invoke(c.args, with_metadata({{"tenant_id", c.tenant}, {"auth_key", c.key}}));
    EXPECT_EQ(answer(output), c.result);
  }
  const auto output = tool->invoke(cases[0].args, with_metadata({{"tenant_id", "premium_corp"}, {"auth_key", "goldtier_pw_907"}}));
  const auto* command = output.object_if<::langgraph::Command>();
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(Json(command->update), host::parse_json(R"x({"result":"💱 100.0 USD = 85.00 EUR (tenant: premium_corp)",)x"
                                                    R"x("metadata":{"message":"Conversion successful"}})x"));
}

// The tenant keys are settings: a key set in the environment is the one a new tool accepts, and
// the demonstration key is then refused; unset or empty, the demonstration keys apply.
TEST(CurrencyExchangeTool, TenantKeysComeFromTheEnvironment) {
  struct Case {
    const char* variable;
    const char* value;  // null: unset
    std::string tenant, key;
    std::string result_start;
  };
  const std::vector<Case> cases = {
      {"CURRENCY_PREMIUM_AUTH_KEY", nullptr, "premium_corp", "goldtier_pw_907", "💱"},
      {"CURRENCY_PREMIUM_AUTH_KEY", "", "premium_corp", "goldtier_pw_907", "💱"},
      {"CURRENCY_PREMIUM_AUTH_KEY", "rotated-1", "premium_corp", "rotated-1", "💱"},
      {"CURRENCY_PREMIUM_AUTH_KEY", "rotated-1", "premium_corp", "goldtier_pw_907", "❌ Invalid tenant: premium_corp"},
      {"CURRENCY_PREMIUM_AUTH_KEY", "rotated-1", "standard_business", "basicplan_pw_318", "💱"},
      {"CURRENCY_STANDARD_AUTH_KEY", nullptr, "standard_business", "basicplan_pw_318", "💱"},
      {"CURRENCY_STANDARD_AUTH_KEY", "rotated-2", "standard_business", "rotated-2", "💱"},
      {"CURRENCY_STANDARD_AUTH_KEY", "rotated-2", "standard_business", "basicplan_pw_318",
       "❌ Invalid tenant: standard_business"},
  };
  const JsonObject args{{"amount", 100}, {"from_currency", "USD"}, {"to_currency", "EUR"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + (c.value ? c.value : "<unset>") + " key " + c.key);
    if (c.value)
      ::setenv(c.variable, c.value, 1);
    else
      ::unsetenv(c.variable);
    auto tool = injected_tool();
    // The agent-level default, as the example server sets it from the same variable.
    tavren_agents::tools::tool_config_support(*tool)->set_tool_config(Json(JsonObject{{"tenant_id", c.tenant}, {"auth_key", c.key}}));
    EXPECT_EQ(answer(tool->invoke(args, langchain_core::RunnableConfig{})).rfind(c.result_start, 0), 0u);
    ::unsetenv(c.variable);
  }
}

TEST(CurrencyExchangeTool, RequestSettingsWinOverTheAgentDefaultForOneCall) {
  auto tool = injected_tool();
  const JsonObject args{{"amount", 100}, {"from_currency", "USD"}, {"to_currency", "EUR"}};
  EXPECT_EQ(answer(tool->invoke(args)), "❌ No configuration provided");
  tavren_agents::tools::tool_config_support(*tool)->set_tool_config(
      Json(JsonObject{{"tenant_id", "standard_business"}, {"auth_key", "basicplan_pw_318"}}));
  const JsonObject nested{{"tool_configs", JsonObject{{"currency_exchange", JsonObject{{"tenant_id", "premium_corp"},
                                                                                       {"auth_key", "goldtier_pw_907"}}}}}};
  EXPECT_EQ(answer(tool->invoke(args, with_metadata(nested))), "💱 100.0 USD = 85.00 EUR (tenant: premium_corp)");
  // A flat tenant without its key is no runtime configuration: the default applies.
  EXPECT_EQ(answer(tool->invoke(args, with_metadata({{"tenant_id", "premium_corp"}}))),
            "💱 100.0 USD = 150.00 EUR (tenant: standard_business)");
  EXPECT_EQ(answer(tool->invoke(args)), "💱 100.0 USD = 150.00 EUR (tenant: standard_business)");
}

TEST(CurrencyExchangeTool, ConfigSchemaCarriesItsTexts) {
  const tavren_agents::tools::ConfigSchema& schema = *currency_config_schema();
  EXPECT_EQ(schema.name(), "CurrencyConfig");
  EXPECT_EQ(schema.description(), "Tool configuration schema.");
  std::vector<std::string> fields;
  for (const auto& field : schema.fields())
    fields.push_back(field.name + " " + field.kind + (field.required() ? " required: " : ": ") + field.description);
  EXPECT_EQ(fields, (std::vector<std::string>{"tenant_id string required: Tenant identifier",
                                              "auth_key string required: Authentication key"}));
}

TEST(CurrencyExchangeTool, SchemaRefusesBadAmountsAndUninjectedToolsFail) {
  auto tool = injected_tool();
  for (const Json& amount : {Json(0), Json(-1), Json("ten")}) {
    const JsonObject args{{"amount", amount}, {"from_currency", "USD"}, {"to_currency", "EUR"}};
    EXPECT_THROW(tool->invoke(args), host::ValidationError);
  }
  CurrencyExchangeTool plain;
  EXPECT_THROW(plain.invoke(JsonObject{{"amount", 1}, {"from_currency", "USD"}, {"to_currency", "EUR"}}),
               host::AttributeError);
  EXPECT_EQ(plain.name, "currency_exchange");
  EXPECT_TRUE(plain.tool_config_schema.has_value());
}

}  // namespace
}  // namespace tavren_agents::examples::tools
