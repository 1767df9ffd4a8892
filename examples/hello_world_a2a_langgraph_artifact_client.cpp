// Asks the artifact server on port 8999 for a table and an image in one blocking call, prints the
// whole result and a preview of every file that came back.
// (EXAMPLE_DISCOVERY_URL, when set, replaces the discovery URL http://localhost:8999.)
#include "examples/frame/artifact_report.hpp"
#include "examples/frame/example_agents.hpp"
#include "examples/frame/example_client.hpp"
#include "examples/frame/example_program.hpp"
#include "host/pyformat.hpp"

int main() {
  using namespace tavren_agents;
  namespace frame = examples::frame;
  return frame::run_async_example_program([]() -> host::Task<void> {
    auto assistant = frame::make_chat_model_assistant(/*streaming=*/true);
    const std::vector<::a2a::AgentCard> cards = frame::discover_local_agents(8999);
    // Blocking on purpose: the send runs its exchange on a worker thread while this loop waits.
    const host::JsonObject result = frame::send_question(
        *assistant, frame::first_card(cards, 8999),
        "Generate a data table with 5 rows and 3 columns showing Name, Age, and City and Create a simple image.");
    frame::print_line("Result: " + host::py_repr(result));
    const host::Json* artifacts = result.if_contains("artifacts");
    if (artifacts == nullptr || !artifacts->is_array() || artifacts->as_array().empty()) co_return;
    frame::print_line();
    frame::print_line("--- " + std::to_string(artifacts->as_array().size()) + " Artifacts Received ---");
    for (const auto& artifact : artifacts->as_array()) {
      for (const auto& line : frame::artifact_preview_lines(artifact.as_object())) frame::print_line(line);
      frame::print_line("---");
    }
    frame::print_line("--- End Artifacts ---");
    frame::print_line();
  });
}
