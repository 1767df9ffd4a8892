// The example currency exchange tool: converts an amount at a tenant's fixed rate. The tenant
// and its key are not the model's to choose: they come from the tool's configuration, which the
// hosting agent injects (per request from the run's metadata, or the agent-level default). A
// conversion answers with a graph command: its "result" is the text the model reads, its
// "metadata" is merged into the step's metadata.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/langchain_core/base_tool.hpp"
#include "tavren_agents/tools/config_schema.hpp"

namespace tavren_agents::examples::tools {

// CurrencyInput: `amount` (> 0), `from_currency`, `to_currency`.
host::JsonObject currency_input_schema();
// CurrencyConfig, with its documentation text: `tenant_id` and `auth_key`, both required text,
// each with its description.
const tavren_agents::tools::ConfigSchemaPtr& currency_config_schema();

struct Tenant {
  double rate = 1.0;  // multiplies an amount in US dollars
  std::string auth_key;
};
using TenantTable = std::map<std::string, Tenant, std::less<>>;

// "premium_corp" (0.85) and "standard_business" (1.5). Their keys are settings, read from the
// environment when the table is made (the tool's default table: at its construction), not at each
// call: CURRENCY_PREMIUM_AUTH_KEY and CURRENCY_STANDARD_AUTH_KEY (the
// variables the example server and client read), the demonstration keys when unset or empty. A
// key built into the code would be every deployment's key; as settings, a deployment sets its own.
TenantTable example_tenants();

// Simple currency exchange tool with SDK auto-injection configuration.
class CurrencyExchangeTool : public langchain_core::BaseTool {
 public:
  explicit CurrencyExchangeTool(TenantTable tenants = example_tenants());

  std::string_view class_name() const noexcept override { return "CurrencyExchangeTool"; }

  // The conversion under the effective configuration of `config`: a command on success, else
  // "❌ No configuration provided" or "❌ Invalid tenant: <tenant id>". host::AttributeError for a
  // tool that no agent gave its configuration operations.
  langchain_core::ToolOutput convert(double amount, std::string_view from_currency, std::string_view to_currency,
                                     const langchain_core::RunnableConfig* config) const;

 protected:
  // The conversion waits on nothing, so the blocking hook does it itself and the asynchronous one
  // calls it, rather than the blocking one running the asynchronous one on a loop of its own:
  // the answers are the same, and a blocking call also works on a thread whose loop is running.
  langchain_core::ToolOutput _run(host::JsonObject args, const langchain_core::ToolRunContext& context) override;
  host::Task<langchain_core::ToolOutput> _arun(host::JsonObject args, langchain_core::ToolRunContext context) override;

 private:
  TenantTable tenants_;
};

}  // namespace tavren_agents::examples::tools
