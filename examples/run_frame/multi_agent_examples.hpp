// The graph-agent coordinators of the multi-agent examples: a weather specialist, a math
// specialist and a coordinator that reaches them through one delegation tool each.
#pragma once

#include <string>

#include "host/task.hpp"
#include "tavren_agents/agent/base_agent.hpp"

namespace tavren_agents::examples::run_frame {

inline constexpr std::string_view MULTI_AGENT_QUERY = "What is the weather in Tokyo and what is 5 + 7?";

struct MultiAgentExample {
  // LangChainAgent when set, else LangGraphAgent.
  bool langchain_alias = false;
  std::string weather_name, weather_instruction;
  std::string math_name, math_instruction;
  std::string coordinator_name, coordinator_instruction;
  // The LangGraph members show "--- Agents Initialized ---" and the question's heading first.
  bool show_headings = true;
};

// The members of the two LangGraphAgent programs (chat model and model id).
MultiAgentExample langgraph_multi_agent_example();

// Builds the three agents on `model` (one chat model shared by all, or a model id each turns into
// its own client), asks the coordinator MULTI_AGENT_QUERY once and prints "Response: " and its
// answer.
host::Task<void> run_multi_agent_example(MultiAgentExample example, agent::AgentModel model);

}  // namespace tavren_agents::examples::run_frame
