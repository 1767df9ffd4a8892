// The server half of request-time tool configuration: a currency agent whose tool carries the
// tenant "premium_corp" as its agent-level configuration, served over A2A (default port 8885). A
// request overrides it with {"tool_configs": {"currency_exchange": {...}}} in its metadata.
//
// The premium tenant's key is the setting CURRENCY_PREMIUM_AUTH_KEY (environment or ".env"; the
// demonstration key when unset).
#include "examples/frame/example_agents.hpp"
#include "examples/frame/example_program.hpp"
#include "examples/frame/example_server.hpp"
#include "examples/frame/weather_agents.hpp"
#include "examples/tools/langchain_currency_exchange_tool.hpp"

namespace {

using namespace tavren_agents;
namespace frame = examples::frame;

std::shared_ptr<agent::BaseAgent> build_agent() {
  agent::LangGraphReactAgentOptions options = frame::agent_options(
      "CurrencyAgent", "You are a currency exchange agent. Use the currency_exchange tool for conversions.",
      "openai/gpt-4o-mini", {std::make_shared<examples::tools::CurrencyExchangeTool>()});
  options.tool_configs["currency_exchange"] = host::JsonObject{
      {"tenant_id", "premium_corp"}, {"auth_key", frame::example_setting("CURRENCY_PREMIUM_AUTH_KEY", "goldtier_pw_907")}};
  return frame::make_agent<agent::LangGraphReactAgent>(std::move(options));
}

}  // namespace

int main(int argc, char** argv) {
  frame::load_env_file_keeping_environment();
  frame::CardSpec card;
  card.name = frame::LANGCHAIN_WEATHER_SERVER_AGENT_NAME;
  card.description = frame::WEATHER_CARD_DESCRIPTION;
  card.skills = {frame::make_skill("currency_exchange", "Currency Exchange",
                                   "Provides current currency exchange information for cities.",
                                   {"What's the currency exchange in Tokyo?", "Get currency exchange for London"},
                                   {"currency_exchange"})};
  card.tags = {"currency_exchange"};
  return frame::example_server_main(
      argc, argv, {"hello_world_a2a_with_metadata_langchain_server_lm_invoker", "Runs the LangChain Weather A2A server.", 8885},
      card, build_agent);
}
