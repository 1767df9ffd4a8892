// Asks the tool-output server on port 8885 for a large sales dataset and a bar chart of it, and
// shows the streamed text as one running text with every chunk's metadata after it.
// (EXAMPLE_DISCOVERY_URL, when set, replaces the discovery URL http://localhost:8885.)
#include "examples/frame/example_agents.hpp"
#include "examples/frame/example_client.hpp"
#include "examples/frame/example_program.hpp"
#include "examples/frame/example_server.hpp"
#include "host/pyformat.hpp"

namespace {

using namespace tavren_agents;
namespace frame = examples::frame;

void print_chunk(const host::JsonObject& chunk) {
  const std::string content = frame::entry_text(chunk, "content");
  if (!content.empty()) frame::print_text(content);
  const host::Json* metadata = chunk.if_contains("metadata");
  if (metadata != nullptr && host::truthy(*metadata)) frame::print_text("\nMetadata: " + host::py_repr(*metadata) + "\n\n");
}

// The program's asynchronous main (C++ keeps the name `main` for the entry).
host::Task<void> main_coroutine() {
  std::shared_ptr<agent::BaseAgent> client = frame::make_agent<agent::LangGraphReactAgent>(
      "Client", "You request data visualization services.", "openai/gpt-4o-mini");
  const std::vector<::a2a::AgentCard> cards = frame::discover_local_agents(8885);
  ::a2a::AgentCard card = frame::first_card(cards, 8885);
  std::string request = "Generate sales data for 1000 months and create a bar chart from it";
  host::JsonObject no_options;
  std::function<void(const host::JsonObject&)> on_chunk = print_chunk;
  co_await frame::stream_chunks(std::move(client), std::move(card), std::move(request), std::move(no_options),
                                std::move(on_chunk));
  frame::print_line("\n");
}

}  // namespace

int main() {
  frame::load_env_file_keeping_environment();
  return frame::run_async_example_program(main_coroutine);
}
