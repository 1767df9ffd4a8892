#include "tavren_agents/utils/langgraph/tool_managers/delegation_agent_access.hpp"

#include "host/errors.hpp"
#include "tavren_agents/agent/base_agent.hpp"
#include "tavren_agents/agent/base_langgraph_agent.hpp"
#include "tavren_agents/utils/langgraph/tool_managers/delegation_tool_manager.hpp"

namespace tavren_agents::utils::langgraph::tool_managers::detail {

namespace {

const agent::BaseLangGraphAgent* as_graph_agent(const agent::BaseAgent& agent) {
  return dynamic_cast<const agent::BaseLangGraphAgent*>(&agent);
}

}  // namespace

const std::string& agent_name(const agent::BaseAgent& agent) { return agent.name; }

std::string agent_description(const agent::BaseAgent& agent) { return agent.description; }

std::optional<std::string> thread_id_key_of(const agent::BaseAgent& agent) {
  const auto* graph_agent = as_graph_agent(agent);
  if (!graph_agent) return std::nullopt;
  return graph_agent->thread_id_key.empty() ? std::string("thread_id") : graph_agent->thread_id_key;
}

// Every agent kind declares the stream; whether one really offers it shows when it runs (the
// base body raises its not-implemented error there), so the caller falls back on that error.
bool offers_a2a_stream(const agent::BaseAgent&) { return true; }

bool is_missing_stream_error(const std::exception& error) {
  return dynamic_cast<const host::NotImplementedError*>(&error) != nullptr &&
         std::string_view(error.what()).find("'arun_a2a_stream'") != std::string_view::npos;
}

host::AsyncGenerator<host::JsonObject> open_a2a_stream(agent::BaseAgent& agent, std::string query,
                                                       host::JsonObject kwargs) {
  return agent.arun_a2a_stream(std::move(query), std::move(kwargs));
}

host::Json run_blocking(agent::BaseAgent& agent, std::string query, host::JsonObject kwargs) {
  return agent.run(std::move(query), std::move(kwargs));
}

const DelegationToolManager* delegation_manager_of(const agent::BaseAgent& agent) {
  const auto* graph_agent = as_graph_agent(agent);
  return graph_agent ? graph_agent->delegation_tool_manager.get() : nullptr;
}

bool has_tool_parent_map(const agent::BaseAgent& agent) { return as_graph_agent(agent) != nullptr; }

std::optional<std::string> current_thread_id() {
  if (const std::string* thread_id = agent::_THREAD_ID_CVAR.get_if()) return *thread_id;
  return std::nullopt;
}

std::optional<std::string> parent_step_for_call(const agent::BaseAgent& agent, const std::string& thread_id,
                                                const std::string& call_id) {
  const auto* graph_agent = as_graph_agent(agent);
  if (!graph_agent) return std::nullopt;
  const std::lock_guard maps_lock(graph_agent->_thread_maps_mutex);
  const auto thread = graph_agent->_tool_parent_map_by_thread.find(thread_id);
  if (thread == graph_agent->_tool_parent_map_by_thread.end()) return std::nullopt;
  const auto step = thread->second.find(call_id);
  if (step == thread->second.end()) return std::nullopt;
  return step->second;
}

}  // namespace tavren_agents::utils::langgraph::tool_managers::detail
