#include "tavren_agents/agent/langgraph_react_agent_output.hpp"

#include "tavren_agents/agent/langgraph_react_agent.hpp"

#include <string>

#include "host/pyformat.hpp"
#include "host/warnings.hpp"
#include "platform/langchain_core/messages.hpp"

namespace tavren_agents::agent {

namespace {

const host::Json kNull;

const host::Json& entry(const host::JsonObject& map, std::string_view key) {
  const host::Json* value = map.if_contains(key);
  return value ? *value : kNull;
}

// The tool call's "id" as the message's tool_call_id: a text as it is, null or absent as "".
std::string call_id_text(const host::JsonObject& tool_call) {
  const host::Json& id = entry(tool_call, "id");
  if (id.is_null()) return {};
  return host::py_str(id);
}

// Merges previous step ids into one message in JSON form. A value that is no message (no
// "type"), or whose existing entry is not a list, stops the merge where it is.
void merge_previous_step_ids(host::Json& message, const host::JsonArray& new_ids) {
  auto* object = message.if_object();
  if (!object || !object->contains("type")) return;
  host::Json& metadata = (*object)["response_metadata"];
  if (metadata.is_null()) metadata = host::JsonObject{};
  auto* metadata_object = metadata.if_object();
  if (!metadata_object) return;
  if (!metadata_object->contains("previous_step_ids")) metadata_object->emplace("previous_step_ids", host::JsonArray{});
  host::Json& existing = (*metadata_object)["previous_step_ids"];
  const auto* existing_list = existing.if_array();
  if (!existing_list) return;
  host::JsonArray combined;
  auto add_once = [&combined](const host::Json& id) {
    for (const host::Json& seen : combined)
      if (seen == id) return;
    combined.push_back(id);
  };
  for (const host::Json& id : *existing_list) add_once(id);
  for (const host::Json& id : new_ids) add_once(id);
  existing = std::move(combined);
}

ProcessedToolOutput handle_string_output(std::string_view text, const host::JsonObject& tool_call,
                                         double execution_time) {
  auto [messages, artifacts] = process_simple_tool_output(text, tool_call, execution_time);
  return {std::move(messages), std::move(artifacts), {}};
}

ProcessedToolOutput handle_legacy_output(const host::Json& tool_output, const host::JsonObject& tool_call,
                                         double execution_time, const host::JsonArray& pending_artifacts) {
  auto [messages, artifacts] = process_legacy_tool_output(tool_output, tool_call, execution_time, pending_artifacts);
  host::JsonObject delta;
  if (tool_output.is_object()) process_legacy_metadata(tool_output, messages, delta);
  return {std::move(messages), std::move(artifacts), std::move(delta)};
}

}  // namespace

host::JsonObject make_tool_result_message(std::string text, const host::JsonObject& tool_call,
                                          double execution_time, host::JsonObject response_metadata) {
  langchain_core::ToolMessage message(host::Json(text), call_id_text(tool_call));
  host::JsonObject details;
  details.emplace("name", entry(tool_call, "name"));
  details.emplace("args", entry(tool_call, "args"));
  details.emplace("output", std::move(text));
  details.emplace("time", execution_time);
  message.tool_calls = std::move(details);
  message.response_metadata = std::move(response_metadata);
  return message.to_json();
}

ProcessedToolOutput process_tool_output_result(const langchain_core::ToolOutput& tool_output,
                                               const host::JsonObject& tool_call, double execution_time,
                                               const host::JsonArray& pending_artifacts) {
  if (const auto* command = tool_output.object_if<langgraph::Command>())
    return process_command_tool_output(*command, tool_call, execution_time);
  if (const auto* text = tool_output.value().if_string())
    return handle_string_output(*text, tool_call, execution_time);
  return handle_legacy_output(tool_output.value(), tool_call, execution_time, pending_artifacts);
}

ProcessedToolOutput process_command_tool_output(const langgraph::Command& tool_output,
                                                const host::JsonObject& tool_call, double execution_time) {
  const host::JsonObject& update = tool_output.update;
  ProcessedToolOutput out;
  if (const auto* artifacts = entry(update, "artifacts").if_array())
    out.artifacts = *artifacts;
  const auto* metadata = entry(update, "metadata").if_object();
  if (metadata) out.metadata_delta = *metadata;

  if (const auto* messages = entry(update, "messages").if_array()) {
    out.messages = *messages;
  } else {
    const host::Json& result = entry(update, "result");
    std::string text = update.contains("result") ? host::py_str(result) : std::string();
    out.messages.push_back(make_tool_result_message(std::move(text), tool_call, execution_time));
  }

  if (metadata && !out.messages.empty()) {
    const auto* ids = entry(*metadata, "previous_step_ids").if_array();
    if (ids && !ids->empty()) merge_previous_step_ids(out.messages.front(), *ids);
  }
  return out;
}

std::pair<host::JsonArray, host::JsonArray> process_simple_tool_output(std::string_view agent_result_text,
                                                                       const host::JsonObject& tool_call,
                                                                       double execution_time) {
  host::JsonArray messages;
  messages.push_back(make_tool_result_message(std::string(agent_result_text), tool_call, execution_time));
  return {std::move(messages), host::JsonArray{}};
}

std::pair<host::JsonArray, host::JsonArray> process_legacy_tool_output(const host::Json& tool_output,
                                                                       const host::JsonObject& tool_call,
                                                                       double execution_time,
                                                                       const host::JsonArray& /*pending_artifacts*/,
                                                                       std::source_location where) {
  host::warn_deprecated_call("_process_legacy_tool_output", "0.5.0", "Use _process_command_tool_output instead",
                             where);
  const auto* map = tool_output.if_object();
  host::JsonArray artifacts;
  host::JsonObject response_metadata;
  std::string text;
  if (map) {
    if (const auto* list = entry(*map, "artifacts").if_array()) artifacts = *list;
    text = host::py_str(map->contains("result") ? entry(*map, "result") : tool_output);
    if (const auto* metadata = entry(*map, "metadata").if_object()) response_metadata = *metadata;
  } else {
    // Numbers, booleans, null and lists are answered with their text form.
    text = host::py_str(tool_output);
  }
  host::JsonArray messages;
  messages.push_back(make_tool_result_message(std::move(text), tool_call, execution_time, std::move(response_metadata)));
  return {std::move(messages), std::move(artifacts)};
}

void process_legacy_metadata(const host::Json& tool_output, host::JsonArray& messages,
                             host::JsonObject& metadata_delta) {
  const auto* map = tool_output.if_object();
  if (!map) return;
  const auto* metadata = entry(*map, "metadata").if_object();
  if (!metadata) return;
  const host::Json& ids = entry(*metadata, "previous_step_ids");
  if (!ids.is_array()) return;
  metadata_delta["previous_step_ids"] = ids.get_array();
  attach_previous_step_ids_to_message(messages, ids);
}

void attach_previous_step_ids_to_message(host::JsonArray& messages, const host::Json& prev_ids) {
  if (messages.empty()) return;
  const auto* first = messages.front().if_object();
  if (!first) return;
  const auto* type = entry(*first, "type").if_string();
  if (!type || *type != "tool") return;
  const auto* ids = prev_ids.if_array();
  if (!ids) return;
  merge_previous_step_ids(messages.front(), *ids);
}

host::Json handle_tool_artifacts(const host::Json& tool_output, host::JsonArray& pending_artifacts) {
  if (const auto* map = tool_output.if_object(); map && map->contains("artifacts")) {
    if (const auto* list = entry(*map, "artifacts").if_array())
      pending_artifacts.insert(pending_artifacts.end(), list->begin(), list->end());
    return map->contains("result") ? entry(*map, "result") : host::Json("");
  }
  return host::Json(host::py_str(tool_output));
}

// ---- the same operations as members of the agent

ProcessedToolOutput LangGraphReactAgent::_process_tool_output_result(const langchain_core::ToolOutput& tool_output,
                                                                     const host::JsonObject& tool_call,
                                                                     double execution_time,
                                                                     const host::JsonArray& pending_artifacts) {
  if (const auto* command = tool_output.object_if<langgraph::Command>())
    return _handle_command_output(*command, tool_call, execution_time, {});
  if (const auto* text = tool_output.value().if_string()) return _handle_string_output(*text, tool_call, execution_time);
  return _handle_legacy_output(tool_output.value(), tool_call, execution_time, pending_artifacts, {});
}

ProcessedToolOutput LangGraphReactAgent::_handle_command_output(const langgraph::Command& tool_output,
                                                                const host::JsonObject& tool_call,
                                                                double execution_time,
                                                                host::JsonObject metadata_delta) {
  ProcessedToolOutput out = _process_command_tool_output(tool_output, tool_call, execution_time);
  for (auto& entry : out.metadata_delta) metadata_delta[entry.key()] = std::move(entry.value());
  out.metadata_delta = std::move(metadata_delta);
  return out;
}

ProcessedToolOutput LangGraphReactAgent::_handle_string_output(std::string_view tool_output,
                                                               const host::JsonObject& tool_call,
                                                               double execution_time) {
  return handle_string_output(tool_output, tool_call, execution_time);
}

ProcessedToolOutput LangGraphReactAgent::_handle_legacy_output(const host::Json& tool_output,
                                                               const host::JsonObject& tool_call,
                                                               double execution_time,
                                                               const host::JsonArray& pending_artifacts,
                                                               host::JsonObject metadata_delta) {
  auto [messages, artifacts] = _process_legacy_tool_output(tool_output, tool_call, execution_time, pending_artifacts);
  if (tool_output.is_object()) _process_legacy_metadata(tool_output, messages, metadata_delta);
  return {std::move(messages), std::move(artifacts), std::move(metadata_delta)};
}

ProcessedToolOutput LangGraphReactAgent::_process_command_tool_output(const langgraph::Command& tool_output,
                                                                      const host::JsonObject& tool_call,
                                                                      double execution_time) {
  return process_command_tool_output(tool_output, tool_call, execution_time);
}

std::pair<host::JsonArray, host::JsonArray> LangGraphReactAgent::_process_simple_tool_output(
    std::string_view agent_result_text, const host::JsonObject& tool_call, double execution_time) {
  return process_simple_tool_output(agent_result_text, tool_call, execution_time);
}

std::pair<host::JsonArray, host::JsonArray> LangGraphReactAgent::_process_legacy_tool_output(
    const host::Json& tool_output, const host::JsonObject& tool_call, double execution_time,
    const host::JsonArray& pending_artifacts, std::source_location where) {
  return process_legacy_tool_output(tool_output, tool_call, execution_time, pending_artifacts, where);
}

void LangGraphReactAgent::_process_legacy_metadata(const host::Json& tool_output, host::JsonArray& messages,
                                                   host::JsonObject& metadata_delta) {
  process_legacy_metadata(tool_output, messages, metadata_delta);
}

void LangGraphReactAgent::_attach_previous_step_ids_to_message(host::JsonArray& messages, const host::Json& prev_ids) {
  attach_previous_step_ids_to_message(messages, prev_ids);
}

host::Json LangGraphReactAgent::_handle_tool_artifacts(const host::Json& tool_output, host::JsonArray& pending_artifacts) {
  return handle_tool_artifacts(tool_output, pending_artifacts);
}

}  // namespace tavren_agents::agent
