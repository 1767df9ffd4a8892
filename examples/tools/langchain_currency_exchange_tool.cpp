#include "examples/tools/langchain_currency_exchange_tool.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "examples/tools/command_output.hpp"
#include "examples/tools/input_schema.hpp"
#include "examples/tools/number_text.hpp"
#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "tavren_agents/tools/tool_config_injector.hpp"

namespace tavren_agents::examples::tools {

host::JsonObject currency_input_schema() {
  host::JsonObject positive = number_type();
  positive["exclusiveMinimum"] = 0;
  return record_schema("CurrencyInput", "Input schema for currency exchange.",
                       {{"amount", positive, "Amount to convert", {}},
                        {"from_currency", string_type(), "Source currency (USD, EUR)", {}},
                        {"to_currency", string_type(), "Target currency (USD, EUR)", {}}});
}

const tavren_agents::tools::ConfigSchemaPtr& currency_config_schema() {
  static const tavren_agents::tools::ConfigSchemaPtr schema = std::make_shared<const tavren_agents::tools::ConfigSchema>(
      "CurrencyConfig", "Tool configuration schema.",
      std::vector<tavren_agents::tools::ConfigField>{
          {.name = "tenant_id", .kind = "string", .description = "Tenant identifier"},
          {.name = "auth_key", .kind = "string", .description = "Authentication key"}});
  return schema;
}

namespace {

std::string key_setting(const char* name, const char* demonstration_key) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(demonstration_key);
}

}  // namespace

TenantTable example_tenants() {
  return TenantTable{{"premium_corp", {0.85, key_setting("CURRENCY_PREMIUM_AUTH_KEY", "goldtier_pw_907")}},
                     {"standard_business", {1.5, key_setting("CURRENCY_STANDARD_AUTH_KEY", "basicplan_pw_318")}}};
}

CurrencyExchangeTool::CurrencyExchangeTool(TenantTable tenants)
    : BaseTool("currency_exchange", "Convert currencies with tenant-specific rates", currency_input_schema()),
      tenants_(std::move(tenants)) {
  tool_config_schema = currency_config_schema();
}

langchain_core::ToolOutput CurrencyExchangeTool::convert(double amount, std::string_view from_currency,
                                                         std::string_view to_currency,
                                                         const langchain_core::RunnableConfig* config) const {
  const auto support = tavren_agents::tools::tool_config_support(*this);
  if (!support) throw host::AttributeError("'CurrencyExchangeTool' object has no attribute 'get_tool_config'");
  const tavren_agents::tools::ToolConfigPtr tool_config = support->get_tool_config(config);
  if (!tool_config) return langchain_core::ToolOutput("❌ No configuration provided");

  const std::string tenant_id(host::as_string_view(tool_config->at("tenant_id")));
  const std::string_view auth_key = host::as_string_view(tool_config->at("auth_key"));
  const auto tenant = tenants_.find(tenant_id);
  if (tenant == tenants_.end() || tenant->second.auth_key != auth_key)
    return langchain_core::ToolOutput("❌ Invalid tenant: " + tenant_id);

  const double rate = from_currency == "USD" ? tenant->second.rate : 1 / tenant->second.rate;
  const double converted = amount * rate;
  std::string result = fmt::format("💱 {} {} = {} {} (tenant: {})", host::py_float_repr(amount), from_currency,
                                   fixed_text(converted, 2), to_currency, tenant_id);
  ::langgraph::Command command;
  command.update["result"] = std::move(result);
  command.update["metadata"] = host::JsonObject{{"message", "Conversion successful"}};
  return command_output(std::move(command));
}

langchain_core::ToolOutput CurrencyExchangeTool::_run(host::JsonObject args,
                                                      const langchain_core::ToolRunContext& context) {
  return convert(args.at("amount").to_number<double>(), args.at("from_currency").as_string(),
                 args.at("to_currency").as_string(), &context.config);
}

host::Task<langchain_core::ToolOutput> CurrencyExchangeTool::_arun(host::JsonObject args,
                                                                   langchain_core::ToolRunContext context) {
  co_return _run(std::move(args), context);
}

}  // namespace tavren_agents::examples::tools
