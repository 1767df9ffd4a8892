// Streams the weather question to the weather server on port 8001 and prints every chunk's text
// on a line of its own; the local agent is built on a model id (its model is never called).
// (EXAMPLE_DISCOVERY_URL, when set, replaces the discovery URL http://localhost:8001.)
#include "examples/frame/client_flows.hpp"
#include "examples/frame/example_agents.hpp"
#include "examples/frame/example_client.hpp"
#include "examples/frame/example_program.hpp"

namespace {

using namespace tavren_agents;
namespace frame = examples::frame;

// The program's asynchronous main (C++ keeps the name `main` for the entry).
host::Task<void> main_coroutine() {
  std::shared_ptr<agent::BaseAgent> assistant = frame::make_agent<agent::LangChainAgent>(
      "AssistantAgentLangChain", std::string(frame::ASSISTANT_INSTRUCTION), "openai/gpt-4.1");
  std::string question(frame::WEATHER_QUESTION);
  co_await frame::print_streamed_contents(std::move(assistant), 8001, std::move(question));
}

}  // namespace

int main() { return frame::run_async_example_program(main_coroutine); }
