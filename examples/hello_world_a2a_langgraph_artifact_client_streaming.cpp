// Asks the artifact server on port 8999 for an image and a table as a stream, prints every
// chunk's text and a preview of the files each successful chunk lists.
// (EXAMPLE_DISCOVERY_URL, when set, replaces the discovery URL http://localhost:8999.)
#include "examples/frame/artifact_report.hpp"
#include "examples/frame/example_agents.hpp"
#include "examples/frame/example_client.hpp"
#include "examples/frame/example_program.hpp"

namespace {

using namespace tavren_agents;
namespace frame = examples::frame;

void print_chunk(const host::JsonObject& chunk) {
  const std::string content = frame::entry_text(chunk, "content");
  if (!content.empty()) frame::print_line(content);
  const host::Json* status = chunk.if_contains("status");
  const host::Json* artifacts = chunk.if_contains("artifacts");
  if (status == nullptr || *status != host::Json("success") || artifacts == nullptr || !artifacts->is_array() ||
      artifacts->as_array().empty())
    return;
  for (const auto& artifact : artifacts->as_array()) {
    frame::print_line();
    frame::print_line("--- Artifact Received ---");
    for (const auto& line : frame::artifact_preview_lines(artifact.as_object())) frame::print_line(line);
  }
  frame::print_line("--- End Artifact ---");
  frame::print_line();
}

}  // namespace

int main() {
  return frame::run_async_example_program([]() -> host::Task<void> {
    std::shared_ptr<agent::BaseAgent> assistant = frame::make_chat_model_assistant(/*streaming=*/true);
    const std::vector<::a2a::AgentCard> cards = frame::discover_local_agents(8999);
    ::a2a::AgentCard card = frame::first_card(cards, 8999);
    std::string query = "Generate me just 1 single image and a table data of 10 rows";
    host::JsonObject no_options;
    std::function<void(const host::JsonObject&)> on_chunk = print_chunk;
    co_await frame::stream_chunks(std::move(assistant), std::move(card), std::move(query), std::move(no_options),
                                  std::move(on_chunk));
  });
}
