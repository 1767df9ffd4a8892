// The agents of the run and stream examples: the chat model they share and their construction from
// the four keywords every example gives.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavren_agents/agent/base_langgraph_agent.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"

namespace tavren_agents::examples::run_frame {

// LangChain's OpenAI chat model on "gpt-4.1", at `temperature` (none: the service's default).
// Its key and endpoint come from OPENAI_API_KEY and OPENAI_BASE_URL, never from the programs.
langchain_core::ChatModelPtr gpt41_chat_model(std::optional<double> temperature = 0.0);

// A LangGraphAgent or LangChainAgent built from the keywords the examples give.
template <class Agent>
std::shared_ptr<Agent> make_graph_agent(std::string name, std::string instruction, agent::AgentModel model,
                                        std::vector<langchain_core::ToolPtr> tools = {},
                                        std::vector<std::shared_ptr<agent::BaseAgent>> agents = {}) {
  agent::LangGraphReactAgentOptions options;
  options.name = std::move(name);
  options.instruction = std::move(instruction);
  options.model = std::move(model);
  options.tools = std::move(tools);
  options.agents = std::move(agents);
  return agent::BaseLangGraphAgent::create<Agent>(std::move(options));
}

}  // namespace tavren_agents::examples::run_frame
