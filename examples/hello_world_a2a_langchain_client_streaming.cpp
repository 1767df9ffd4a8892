// Streams the weather question to the LangChain weather server on port 8001 and prints every
// chunk's text on a line of its own.
// (EXAMPLE_DISCOVERY_URL, when set, replaces the discovery URL http://localhost:8001.)
#include "examples/frame/client_flows.hpp"
#include "examples/frame/example_agents.hpp"
#include "examples/frame/example_client.hpp"
#include "examples/frame/example_program.hpp"

int main() {
  using namespace tavren_agents;
  namespace frame = examples::frame;
  return frame::run_async_example_program([]() -> host::Task<void> {
    std::shared_ptr<agent::BaseAgent> assistant = frame::make_agent<agent::LangChainAgent>(
        "AssistantAgentLangChain", std::string(frame::ASSISTANT_INSTRUCTION),
        frame::chat_openai("gpt-4.1", {.temperature = 0, .streaming = true}));
    std::string question(frame::WEATHER_QUESTION);
    co_await frame::print_streamed_contents(std::move(assistant), 8001, std::move(question));
  });
}
