// What the delegation code reads of agents, in one place: the sub-agent's name, description,
// thread-id key, stream and blocking run, and the parent's map of tool-call steps with the
// thread id of the stream it is running. Only delegation_agent_access.cpp sees the agent classes.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "host/generator.hpp"
#include "host/json.hpp"

namespace tavren_agents::agent {
class BaseAgent;
}  // namespace tavren_agents::agent

namespace tavren_agents::utils::langgraph::tool_managers {
class DelegationToolManager;
}  // namespace tavren_agents::utils::langgraph::tool_managers

namespace tavren_agents::utils::langgraph::tool_managers::detail {

const std::string& agent_name(const agent::BaseAgent& agent);
// The description, or "" when there is none.
std::string agent_description(const agent::BaseAgent& agent);
// The key under which the agent reads its thread id; nothing for agents that have none.
std::optional<std::string> thread_id_key_of(const agent::BaseAgent& agent);
// Whether the agent declares an A2A stream (every kind does; see the .cpp).
bool offers_a2a_stream(const agent::BaseAgent& agent);
// Whether `error`, raised by the stream before its first item, says the agent has none after all.
bool is_missing_stream_error(const std::exception& error);
host::AsyncGenerator<host::JsonObject> open_a2a_stream(agent::BaseAgent& agent, std::string query,
                                                       host::JsonObject kwargs);
host::Json run_blocking(agent::BaseAgent& agent, std::string query, host::JsonObject kwargs);

// The delegation manager of the agent, for agents that have one.
const DelegationToolManager* delegation_manager_of(const agent::BaseAgent& agent);

// Whether the agent keeps a per-thread map of tool-call steps.
bool has_tool_parent_map(const agent::BaseAgent& agent);
// The thread id of the A2A stream the calling task belongs to.
std::optional<std::string> current_thread_id();
// The step id the agent recorded for `call_id` in `thread_id`, if any.
std::optional<std::string> parent_step_for_call(const agent::BaseAgent& agent, const std::string& thread_id,
                                                const std::string& call_id);

}  // namespace tavren_agents::utils::langgraph::tool_managers::detail
