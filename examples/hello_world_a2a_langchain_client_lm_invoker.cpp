// Asks the LangChain weather server on port 8001 about the weather in Jakarta with a direct call
// and prints the answer; the local agent is built on a model id (its model is never called).
// (EXAMPLE_DISCOVERY_URL, when set, replaces the discovery URL http://localhost:8001.)
#include "examples/frame/client_flows.hpp"
#include "examples/frame/example_agents.hpp"
#include "examples/frame/example_client.hpp"
#include "examples/frame/example_program.hpp"

int main() {
  using namespace tavren_agents;
  namespace frame = examples::frame;
  return frame::run_example_program([] {
    auto assistant = frame::make_agent<agent::LangChainAgent>("AssistantAgentLangChain",
                                                              std::string(frame::ASSISTANT_INSTRUCTION), "openai/gpt-4o");
    frame::print_direct_answer(*assistant, 8001);
  });
}
