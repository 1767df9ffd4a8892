// Streams a question that needs the time and the mock web search to the reference server on port
// 8001 and pretty-prints every chunk whole, so that the references in its metadata show.
// (EXAMPLE_DISCOVERY_URL, when set, replaces the discovery URL http://localhost:8001.)
#include "examples/frame/example_agents.hpp"
#include "examples/frame/example_client.hpp"
#include "examples/frame/example_program.hpp"
#include "examples/frame/pretty_print.hpp"

int main() {
  using namespace tavren_agents;
  namespace frame = examples::frame;
  return frame::run_async_example_program([]() -> host::Task<void> {
    std::shared_ptr<agent::BaseAgent> assistant = frame::make_agent<agent::LangChainAgent>(
        "ReferenceClientAgent",
        "You are a helpful assistant that can delegate tasks to specialized agents.\n"
        "        You can ask the time tool server for current time information or mock Google search results.",
        frame::chat_openai("gpt-4.1", {.temperature = 0, .streaming = true}));
    const std::vector<::a2a::AgentCard> cards = frame::discover_local_agents(8001);
    if (cards.empty()) {
      frame::print_line("No agents discovered. Make sure the reference server is running on " + frame::discovery_url(8001));
      co_return;
    }
    ::a2a::AgentCard card = cards.front();
    frame::print_line("Discovered agent: " + card.name);
    frame::print_line("Description: " + card.description);
    frame::print_line("Skills: " + frame::skill_names_list(card));
    std::string query = "Search for information about ZovID and what's the current time?";
    frame::print_line();
    frame::print_line(std::string(60, '='));
    frame::print_line("Query: " + query);
    frame::print_line(std::string(60, '='));
    std::function<void(const host::JsonObject&)> print_chunk = [](const host::JsonObject& chunk) {
      frame::print_line(std::string(50, '-'));
      frame::print_line(frame::pretty_format(chunk));
      frame::print_line(std::string(50, '-'));
    };
    host::JsonObject no_options;
    co_await frame::stream_chunks(std::move(assistant), std::move(card), std::move(query), std::move(no_options),
                                  std::move(print_chunk));
  });
}
