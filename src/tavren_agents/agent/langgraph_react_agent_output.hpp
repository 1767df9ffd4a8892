// Turning one tool's raw output into the tool messages, artifacts and metadata delta of its call.
//
// Three kinds of output, told apart in this order: a graph command (its update is read), a text
// (the plain answer), and anything else (the older map form with "result", "artifacts" and
// "metadata"; a value that is not a map is answered with its text form). Every result is built
// fresh; the pending artifact list of the tool step is never changed here. Messages are in their
// JSON state form; the tool message carries {"name", "args", "output", "time"} under "tool_calls".
#pragma once

#include <source_location>
#include <string_view>
#include <utility>

#include "host/json.hpp"
#include "platform/langchain_core/tool_output.hpp"
#include "platform/langgraph/command.hpp"

namespace tavren_agents::agent {

struct ProcessedToolOutput {
  host::JsonArray messages;
  host::JsonArray artifacts;
  host::JsonObject metadata_delta;
};

// The dispatcher: one handler per kind.
ProcessedToolOutput process_tool_output_result(const langchain_core::ToolOutput& tool_output,
                                               const host::JsonObject& tool_call, double execution_time,
                                               const host::JsonArray& pending_artifacts);

// A command's update: its artifacts and metadata, and its "messages" list as it is when it has
// one (an empty list gives no message at all), else one tool message from its "result".
ProcessedToolOutput process_command_tool_output(const langgraph::Command& tool_output,
                                                const host::JsonObject& tool_call, double execution_time);

// One tool message for a plain text; no artifacts.
std::pair<host::JsonArray, host::JsonArray> process_simple_tool_output(std::string_view agent_result_text,
                                                                       const host::JsonObject& tool_call,
                                                                       double execution_time);

// The older map form (deprecated since 0.5.0: tools return commands now). One tool message whose
// response metadata copies the output's "metadata"; the artifacts of its "artifacts" list. The
// deprecation warning names `where`, the call of it.
std::pair<host::JsonArray, host::JsonArray> process_legacy_tool_output(
    const host::Json& tool_output, const host::JsonObject& tool_call, double execution_time,
    const host::JsonArray& pending_artifacts, std::source_location where = std::source_location::current());

// Moves a legacy output's "previous_step_ids" into the delta (a copy) and onto the first message.
void process_legacy_metadata(const host::Json& tool_output, host::JsonArray& messages,
                             host::JsonObject& metadata_delta);

// Adds `prev_ids` to the "previous_step_ids" of the first message when it is a tool message:
// the ids it has first, then the new ones, each once. Failures end the merge silently.
void attach_previous_step_ids_to_message(host::JsonArray& messages, const host::Json& prev_ids);

// The older artifact handling, kept for callers of its own: appends a map output's "artifacts"
// to `pending_artifacts` in place and gives its "result" (or "" when absent); any other output
// gives its text form.
host::Json handle_tool_artifacts(const host::Json& tool_output, host::JsonArray& pending_artifacts);

// The tool message of one call in its JSON state form.
host::JsonObject make_tool_result_message(std::string text, const host::JsonObject& tool_call,
                                          double execution_time, host::JsonObject response_metadata = {});

}  // namespace tavren_agents::agent
