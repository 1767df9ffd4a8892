// A graph command as a tool's output: the command in the output's object slot, its JSON form
// beside it, which is how the agents read a command that a tool returns.
#pragma once

#include "platform/langchain_core/tool_output.hpp"
#include "platform/langgraph/command.hpp"

namespace tavren_agents::examples::tools {

inline langchain_core::ToolOutput command_output(::langgraph::Command command) {
  host::Json json_form = command.to_json();
  return langchain_core::ToolOutput::of_object(std::move(command), std::move(json_form));
}

}  // namespace tavren_agents::examples::tools
