// The client half of request-time tool configuration: streams "Convert 100 USD to EUR" to the
// currency server on port 8885 twice, first under the agent's own tenant, then with request
// metadata that switches the tool to the tenant "standard_business". Tenant keys never show: the
// printed metadata has '***' in their place.
//
// The standard tenant's key is the setting CURRENCY_STANDARD_AUTH_KEY (environment or ".env"; the
// demonstration key when unset).
// (EXAMPLE_DISCOVERY_URL, when set, replaces the discovery URL http://localhost:8885.)
#include "examples/frame/example_agents.hpp"
#include "examples/frame/example_client.hpp"
#include "examples/frame/example_program.hpp"
#include "examples/frame/example_server.hpp"
#include "examples/frame/pretty_print.hpp"
#include "host/pyformat.hpp"

namespace {

using namespace tavren_agents;
namespace frame = examples::frame;

void print_chunk(const host::JsonObject& chunk) {
  const std::string content = frame::entry_text(chunk, "content");
  if (!content.empty()) frame::print_line(content);
  const host::Json* metadata = chunk.if_contains("metadata");
  if (metadata != nullptr && host::truthy(*metadata))
    frame::print_line("Metadata: " + frame::repr_masking(*metadata, "auth_key") + "\n");
}

// The program's asynchronous main (C++ keeps the name `main` for the entry).
host::Task<void> main_coroutine() {
  std::shared_ptr<agent::BaseAgent> client =
      frame::make_agent<agent::LangGraphReactAgent>("Client", "You request currency services.", "openai/gpt-4o-mini");
  const std::vector<::a2a::AgentCard> cards = frame::discover_local_agents(8885);
  const ::a2a::AgentCard& card = frame::first_card(cards, 8885);
  const std::string query = "Convert 100 USD to EUR";
  const std::function<void(const host::JsonObject&)> on_chunk = print_chunk;

  frame::print_line("🚀 RunnableConfig Demo: Agent Defaults vs Runtime Overrides");
  frame::print_line(std::string(60, '='));
  frame::print_line("📊 Test 1: Agent Defaults");
  frame::print_line("Query: " + query);
  host::JsonObject defaults_options;
  co_await frame::stream_chunks(client, card, query, std::move(defaults_options), on_chunk);
  frame::print_line("\n");

  frame::print_line("📊 Test 2: Runtime Override");
  frame::print_line("Query: " + query);
  frame::print_line("Metadata: Overriding to standard_business tenant");
  host::JsonObject override_config{{"tenant_id", "standard_business"},
                                   {"auth_key", frame::example_setting("CURRENCY_STANDARD_AUTH_KEY", "basicplan_pw_318")}};
  host::JsonObject runtime_override{{"tool_configs", host::JsonObject{{"currency_exchange", std::move(override_config)}}}};
  host::JsonObject override_options{{"metadata", std::move(runtime_override)}};
  co_await frame::stream_chunks(client, card, query, std::move(override_options), on_chunk);
  frame::print_line("\n");
  frame::print_line("✅ Demo completed! Notice different rates between premium_corp and standard_business.");
}

}  // namespace

int main() {
  frame::load_env_file_keeping_environment();
  return frame::run_async_example_program(main_coroutine);
}
