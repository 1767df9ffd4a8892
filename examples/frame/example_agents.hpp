// Building the example programs' agents and chat models in the keyword style of their
// descriptions:
//
//   auto agent = frame::make_agent<agent::LangGraphAgent>("AssistantAgent", instruction,
//                                                        frame::chat_openai("gpt-4.1", {.streaming = true}));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavren_agents/agent/langchain_agent.hpp"
#include "tavren_agents/agent/langgraph_agent.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"

namespace tavren_agents::examples::frame {

struct ChatSettings {
  std::optional<double> temperature;
  bool streaming = false;
  std::string api_key;  // empty: OPENAI_API_KEY
};

// A ChatOpenAI chat model on `model`.
langchain_core::ChatModelPtr chat_openai(std::string model, const ChatSettings& settings = {});

// The options of a ReAct agent with the given name, instruction, model and tools.
agent::LangGraphReactAgentOptions agent_options(std::string name, std::string instruction, agent::AgentModel model,
                                                std::vector<langchain_core::ToolPtr> tools = {});

template <class Agent>
std::shared_ptr<Agent> make_agent(agent::LangGraphReactAgentOptions options) {
  return agent::BaseLangGraphAgent::create<Agent>(std::move(options));
}

template <class Agent>
std::shared_ptr<Agent> make_agent(std::string name, std::string instruction, agent::AgentModel model,
                                  std::vector<langchain_core::ToolPtr> tools = {}) {
  return make_agent<Agent>(agent_options(std::move(name), std::move(instruction), std::move(model), std::move(tools)));
}

}  // namespace tavren_agents::examples::frame
