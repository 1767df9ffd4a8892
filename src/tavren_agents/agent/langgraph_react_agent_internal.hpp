// What the ReAct agent's source files share: the module logger and small text helpers.
#pragma once

#include <string>
#include <string_view>

#include "host/json.hpp"
#include "host/logging.hpp"

namespace tavren_agents::agent::react_internal {

// The logger "tavren_agents.agent.langgraph_react_agent".
host::Logger& react_logger();

// A value's text form: a text as it is, anything else as its printed form.
std::string text_form(const host::Json& value);

// The tool call's "name" as text ("" when absent).
std::string tool_call_name(const host::JsonObject& tool_call);

}  // namespace tavren_agents::agent::react_internal
