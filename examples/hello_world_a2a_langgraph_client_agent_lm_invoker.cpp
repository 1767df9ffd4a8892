// A local assistant on a model id, with the weather agent on port 8001 as a tool, answers one
// question and prints the answer.
#include "tavren_agents/agent/langchain_agent.hpp"
// (the agent headers first: they name the SDK as a2a:: inside tavren_agents)
#include <cstdio>

#include "examples/frame/example_client.hpp"
#include "host/pyformat.hpp"

using namespace tavren_agents;

int main() {
  return examples::frame::run_example_client([] {
    agent::LangGraphReactAgentOptions options;
    options.name = "AssistantAgentLangChain";
    options.instruction = examples::frame::ASSISTANT_INSTRUCTION;
    options.model.value = std::string("openai/gpt-4.1");
    auto assistant = agent::BaseLangGraphAgent::create<agent::LangChainAgent>(std::move(options));
    assistant->register_a2a_agents(examples::frame::discover_local_agents(8001));
    host::Json result = assistant->run(std::string(examples::frame::WEATHER_QUESTION));
    const host::Json* output = result.is_object() ? result.as_object().if_contains("output") : nullptr;
    std::printf("%s\n", output ? host::py_str(*output).c_str() : "None");
  });
}
