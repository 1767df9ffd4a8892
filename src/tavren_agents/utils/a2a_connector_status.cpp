// Status updates, tool progress and plain messages.
#include <fmt/format.h>

#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "host/timefmt.hpp"
#include "platform/a2a/helpers.hpp"
#include "tavren_agents/utils/a2a_connector.hpp"
#include "tavren_agents/utils/a2a_connector_internal.hpp"
#include "tavren_agents/utils/metadata_helper.hpp"

namespace tavren_agents::utils {

host::JsonObject A2AConnector::_create_tool_processing_result(const std::vector<std::string>& tool_names,
                                                              std::string status_message, host::JsonObject metadata) {
  host::JsonArray names;
  for (const auto& n : tool_names) names.emplace_back(n);
  return host::JsonObject{{"is_tool_processing", true},
                          {"tool_names", std::move(names)},
                          {"status_message", std::move(status_message)},
                          {"original_metadata", std::move(metadata)}};
}

host::JsonObject A2AConnector::_detect_tool_processing_in_status(const a2a::TaskStatusUpdateEvent& event) {
  const host::JsonObject negative{{"is_tool_processing", false}};
  if (!event.status.message) return negative;
  const a2a::Message& message = *event.status.message;
  host::JsonObject metadata = event.metadata ? *event.metadata : host::JsonObject{};
  const host::Json* tool_info_value = host::find(metadata, "tool_info");
  // Only null or empty tool info is negative here; tool info of any other kind needs the text below.
  if (!tool_info_value || !host::truthy(*tool_info_value)) return negative;
  // Tool info that is no map has no "tool_calls" or "output" key.
  const host::JsonObject tool_info = tool_info_value->is_object() ? tool_info_value->as_object() : host::JsonObject{};

  std::optional<std::string> text;
  if (!message.parts.empty()) {
    const auto* first = std::get_if<a2a::TextPart>(&message.parts.front());
    if (!first) throw host::AttributeError("the status message's first part has no text");
    text = first->text;
  }
  auto chosen = [&text](std::string fallback) { return text && !text->empty() ? *text : fallback; };

  if (const host::Json* calls = host::find(tool_info, "tool_calls")) {
    if (!calls->is_array()) throw host::TypeError("'tool_calls' must be a list of mappings");
    bool has_output = false;
    std::vector<std::string> names;
    for (const auto& call : calls->as_array()) {
      if (!call.is_object()) throw host::TypeError("'tool_calls' must be a list of mappings");
      has_output = has_output || call.as_object().contains("output");
    }
    for (const auto& call : calls->as_array()) {
      const host::Json* name = host::find(call.as_object(), "name");
      if (!name || !name->is_string()) throw host::TypeError("a tool call's 'name' must be a string");
      names.emplace_back(name->as_string());
    }
    metadata["status"] = has_output ? Status::FINISHED : Status::RUNNING;
    std::string fallback = (has_output ? "Completed " : "Processing with tools: ") + join_texts(names, ", ");
    return _create_tool_processing_result(names, chosen(std::move(fallback)), std::move(metadata));
  }
  if (tool_info.contains("output")) {
    const host::Json* name = host::find(tool_info, "name");
    if (!name) throw host::KeyError("'name'");
    std::string tool_name = host::py_str(*name);
    metadata["status"] = Status::FINISHED;
    return _create_tool_processing_result({tool_name}, chosen("Completed " + tool_name), std::move(metadata));
  }
  return negative;
}

host::JsonObject A2AConnector::_create_tool_processing_response(const a2a::TaskStatusUpdateEvent& event,
                                                                const host::JsonObject& tool_detection) {
  const host::Json& original = tool_detection.at("original_metadata");
  return host::JsonObject{{"status", "success"},
                          {"task_state", "working"},
                          {"content", tool_detection.at("status_message")},
                          {"task_id", event.task_id},
                          {"context_id", event.context_id},
                          {"final", false},
                          {"timestamp", optional_text(event.status.timestamp)},
                          {"metadata", create_tool_processing_metadata(original.as_object())}};
}

std::vector<std::string> A2AConnector::_extract_status_message_texts(const a2a::TaskStatusUpdateEvent& event) {
  if (!event.status.message) return {};
  return a2a::get_text_parts(event.status.message->parts);
}

bool A2AConnector::_should_filter_completion_message(const a2a::TaskStatusUpdateEvent& event,
                                                     const std::vector<std::string>& extracted_texts) {
  auto state = event.status.state;
  if (state != a2a::TaskState::completed && state != a2a::TaskState::failed && state != a2a::TaskState::canceled)
    return false;
  if (!event.final) return false;
  if (extracted_texts.empty()) return true;
  std::string joined = join_texts(extracted_texts, "\n");
  auto begin = joined.find_first_not_of(" \t\n\r\f\v");
  auto end = joined.find_last_not_of(" \t\n\r\f\v");
  std::string stripped = begin == std::string::npos ? "" : joined.substr(begin, end - begin + 1);
  return stripped == "Task completed successfully." || stripped == "Task completed successfully";
}

std::optional<host::JsonObject> A2AConnector::_extract_custom_metadata_from_status_message(
    const a2a::TaskStatusUpdateEvent& event) {
  return event.metadata;
}

host::JsonObject A2AConnector::_create_status_response(const a2a::TaskStatusUpdateEvent& event,
                                                       const std::vector<std::string>& extracted_texts) {
  std::string content = join_texts(extracted_texts, "\n");
  bool failure = is_failure_state(event.status.state);
  // A failed, rejected or canceled task reads as a failure ("status" "error"), also when the agent
  // said nothing or only the generic completion phrase: as a success, or dropped, it would leave
  // the merged result reading as the agent's answer.
  if (failure && (extracted_texts.empty() || _should_filter_completion_message(event, extracted_texts)))
    content = fmt::format("Task {}", a2a::to_string(event.status.state));
  auto custom = _extract_custom_metadata_from_status_message(event);
  return host::JsonObject{{"status", failure ? "error" : "success"},
                          {"task_state", a2a::to_string(event.status.state)},
                          {"content", content},
                          {"task_id", event.task_id},
                          {"context_id", event.context_id},
                          {"final", false},
                          {"timestamp", optional_text(event.status.timestamp)},
                          {"metadata", create_status_update_metadata(content, custom ? host::Json(*custom) : host::Json(nullptr))}};
}

std::optional<host::JsonObject> A2AConnector::_handle_task_state_update(const a2a::TaskStatusUpdateEvent& event) {
  host::JsonObject detection = _detect_tool_processing_in_status(event);
  if (detection.at("is_tool_processing").as_bool()) return _create_tool_processing_response(event, detection);
  std::vector<std::string> texts = _extract_status_message_texts(event);
  // A task that did not succeed is always reported, never filtered (see _create_status_response).
  if (is_failure_state(event.status.state)) return _create_status_response(event, texts);
  if (_should_filter_completion_message(event, texts)) return std::nullopt;
  if (texts.empty()) return std::nullopt;
  return _create_status_response(event, texts);
}

std::optional<host::JsonObject> A2AConnector::_process_message_object(const a2a::Message& res_data) {
  if (res_data.parts.empty()) return std::nullopt;
  std::vector<std::string> texts = a2a::get_text_parts(res_data.parts);
  if (texts.empty()) return std::nullopt;
  std::string content = join_texts(texts, "\n");
  host::JsonObject chunk{{"status", "success"},
                         {"task_state", "working"},
                         {"content", content},
                         {"task_id", optional_text(res_data.task_id)},
                         {"context_id", optional_text(res_data.context_id)},
                         {"final", false},
                         {"timestamp", host::iso8601_utc(host::now_seconds())}};
  chunk["metadata"] = create_metadata(content, Status::RUNNING, false);
  return chunk;
}

}  // namespace tavren_agents::utils
