// Streams a story request to the Langflow A2A server on port 8787 and prints the chunks with their
// status, counting them. Needs LANGFLOW_API_KEY for its local agent (environment or ".env").
// (EXAMPLE_DISCOVERY_URL, when set, replaces the discovery URL http://localhost:8787.)
#include "examples/frame/example_client.hpp"
#include "examples/frame/example_program.hpp"
#include "examples/frame/example_server.hpp"
#include "host/logging.hpp"
#include "host/pyformat.hpp"
#include "tavren_agents/agent/langflow_agent.hpp"

namespace {

using namespace tavren_agents;
namespace frame = examples::frame;

host::Logger& logger() { return frame::example_logger("hello_world_a2a_langflow_client"); }

host::Task<void> run_client() {
  agent::LangflowAgentOptions options;
  options.name = "LangflowA2AClient";
  options.flow_id = "dummy-flow-id";
  options.description = "Client agent for A2A streaming testing";
  std::shared_ptr<agent::BaseAgent> client = std::make_shared<agent::LangflowAgent>(std::move(options));
  frame::print_line("🔍 Discovering A2A agents...");
  const std::vector<::a2a::AgentCard> cards = frame::discover_local_agents(8787);
  if (cards.empty()) {
    logger().error("❌ No agents discovered!");
    frame::print_line("💡 Make sure the A2A server is running:");
    frame::print_line("   build/default/examples/hello_world_a2a_langflow_server");
    co_return;
  }
  frame::print_line("✅ Discovered " + std::to_string(cards.size()) + " agent(s):");
  for (std::size_t i = 0; i < cards.size(); ++i)
    frame::print_line("  " + std::to_string(i + 1) + ". " + cards[i].name + " - " + cards[i].description);
  std::string query = "Tell me a short story about a robot learning to paint";
  frame::print_line();
  frame::print_line("📡 Streaming Query: " + query);
  frame::print_line("🎯 Response (streaming):");
  frame::print_line(std::string(50, '-'));

  int chunk_count = 0;
  std::function<void(const host::JsonObject&)> on_chunk = [&](const host::JsonObject& chunk) {
    ++chunk_count;
    const std::string content = frame::entry_text(chunk, "content");
    const std::string status = frame::entry_text(chunk, "status", "unknown");
    const host::Json* final_flag = chunk.if_contains("final");
    if (!content.empty()) frame::print_line(status == "success" ? content : "\n[" + status + "] " + content);
    if (final_flag != nullptr && host::truthy(*final_flag))
      frame::print_line("\n\n✅ Stream completed! (" + std::to_string(chunk_count) + " chunks received)");
  };
  std::optional<std::string> failure;
  try {
    ::a2a::AgentCard card = cards.front();
    host::JsonObject no_options;
    co_await frame::stream_chunks(std::move(client), std::move(card), std::move(query), std::move(no_options),
                                  std::move(on_chunk));
  } catch (const std::exception& e) {
    frame::note_caught_error(e);
    failure = e.what();
  }
  if (!failure) co_return;
  logger().error("❌ Streaming error: {}", *failure);
  frame::print_line("Error during A2A streaming: " + *failure);
}

}  // namespace

int main() {
  logger();
  frame::load_env_file_keeping_environment();
  return frame::run_async_example_program(run_client);
}
