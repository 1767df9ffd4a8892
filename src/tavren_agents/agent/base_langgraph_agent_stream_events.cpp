// Graph states to stream events: the event builders, the conversion of new state messages, and
// the collection of the artifacts that tools put into the state.
//
// Messages are read in their state form (the JSON objects of the graph's "messages" channel):
// the stream only reads a few fields of each, so it never builds typed messages.
#include "host/codec.hpp"
#include "host/logging.hpp"
#include "host/pyformat.hpp"
#include "tavren_agents/utils/metadata_vocabulary.hpp"
#include "tavren_agents/utils/token_usage_helper.hpp"
#include "tavren_agents/agent/base_langgraph_agent.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tavren_agents::agent {

using host::Json;
using host::JsonArray;
using host::JsonObject;
using types::A2AEvent;
using types::A2AStreamEventType;

namespace {

// A missing key and an explicit null look alike to callers: both read as null. The fallback is a
// static, so the returned reference stays valid; a found value lives as long as the object it came
// from.
const Json& field(const JsonObject& object, std::string_view key) noexcept {
  static const Json null_value;
  const Json* value = object.if_contains(key);
  return value ? *value : null_value;
}

// Whole messages and streamed chunks carry different type strings, and both count. A missing or
// non-string type gives false instead of throwing, which noexcept requires.
bool is_ai_message(const JsonObject& message) noexcept {
  const Json* type = message.if_contains("type");
  return type && type->is_string() && (type->get_string() == "ai" || type->get_string() == "AIMessageChunk");
}

bool is_tool_message(const JsonObject& message) noexcept {
  const Json* type = message.if_contains("type");
  return type && type->is_string() && type->get_string() == "tool";
}

// A string is returned as it is, without quotes; any other JSON value goes through its
// Python-style text form. _process_artifacts also uses this to turn artifact data into hash input.
std::string printed_name(const Json& name) { return name.is_string() ? std::string(name.get_string()) : host::py_str(name); }

}  // namespace

// ---- builders ----

A2AEvent BaseLangGraphAgent::_create_a2a_event(A2AStreamEventType event_type, std::string content, A2AEventParts parts) {
  return build_a2a_event(event_type, Json(std::move(content)), std::move(parts));
}

A2AEvent BaseLangGraphAgent::_create_a2a_event(A2AStreamEventType event_type, std::string content) {
  return build_a2a_event(event_type, Json(std::move(content)), A2AEventParts{});
}

// Fills metadata defaults only for keys the caller left out, so a previous_step_ids list set by
// the tool-result or final-response path survives. Metadata that is not an object is replaced by
// an empty one. Content is taken as Json, so message content that is not a string passes through
// unchanged.
A2AEvent BaseLangGraphAgent::build_a2a_event(A2AStreamEventType event_type, Json content, A2AEventParts parts) {
  JsonObject metadata;
  if (parts.metadata.is_object()) metadata = std::move(parts.metadata.get_object());
  if (!metadata.contains("agent_name")) metadata["agent_name"] = name;
  // The step id is derived from tool_info, so this has to run before tool_info is moved into the
  // event below.
  if (!metadata.contains("step_id")) metadata["step_id"] = _generate_meaningful_step_id(event_type, parts.tool_info);
  if (!metadata.contains("previous_step_ids")) metadata["previous_step_ids"] = JsonArray{};

  A2AEvent event;
  // Nine keys are written every time, with null for unset values; the tenth,
  // thinking_and_activity_info, is left out entirely when it is null.
  event.reserve(parts.thinking_and_activity_info.is_null() ? 9 : 10);
  event.emplace("event_type", types::to_string(event_type));
  event.emplace("content", std::move(content));
  event.emplace("metadata", std::move(metadata));
  event.emplace("tool_info", std::move(parts.tool_info));
  event.emplace("is_final", parts.is_final);
  event.emplace("artifacts", std::move(parts.artifacts));
  event.emplace("references", std::move(parts.references));
  event.emplace(utils::STEP_USAGE_KEY, std::move(parts.step_usage));
  event.emplace(utils::TOTAL_USAGE_KEY, std::move(parts.total_usage));
  if (!parts.thinking_and_activity_info.is_null())
    event.emplace("thinking_and_activity_info", std::move(parts.thinking_and_activity_info));
  return event;
}

A2AEvent BaseLangGraphAgent::_create_tool_call_event(const JsonObject& message) {
  JsonArray details;
  std::vector<std::string> names;
  // A missing or non-array tool_calls leaves the details and names empty, and the event is still
  // built.
  if (const Json* calls = message.if_contains("tool_calls"); calls && calls->is_array()) {
    details.reserve(calls->get_array().size());
    for (const Json& call_value : calls->get_array()) {
      const JsonObject& call = call_value.as_object();
      const Json* id = call.if_contains("id");
      // Each call must have a name and args, because at() throws without them. A missing id is
      // tolerated and becomes null.
      const Json& call_name = call.at("name");
      names.push_back(printed_name(call_name));
      details.emplace_back(JsonObject{{"id", id ? *id : Json()}, {"name", call_name}, {"args", call.at("args")}});
    }
  }
  A2AEventParts parts;
  parts.metadata = JsonObject{{"status", utils::Status::RUNNING}};
  // The details are copied here, not moved, because _register_tool_call_parent_steps still reads
  // them after the event is built.
  parts.tool_info = JsonObject{{"tool_calls", details}, {"status", "running"}};
  parts.step_usage = field(message, "usage_metadata");
  A2AEvent event = _create_a2a_event(A2AStreamEventType::TOOL_CALL, _get_tool_processing_content(names), std::move(parts));
  // Linking and registering come after the build because they take the finished event, whose
  // metadata holds its step_id by then.
  _link_tool_call_to_previous_status(event);
  _register_tool_call_parent_steps(event, details);
  return event;
}

A2AEvent BaseLangGraphAgent::_create_tool_result_event(const JsonObject& message) {
  static const JsonObject no_call_details;
  // On a tool message this field is read as one object describing the finished call, not as the
  // array of calls an AI message carries.
  const Json& recorded = field(message, "tool_calls");
  // A message made outside the agent's tool node carries no call details.
  const JsonObject& call = recorded.is_null() ? no_call_details : recorded.as_object();
  const Json* name = call.if_contains("name");
  const Json* args = call.if_contains("args");
  const Json* output = call.if_contains("output");
  const Json* time = call.if_contains("time");
  // Only an absent name turns into "unknown"; a name that is present but null is kept and printed
  // as text.
  Json tool_name = name ? *name : Json("unknown");
  Json execution_time = time ? *time : Json();

  // The sub-agent's steps are looked up first because they are an input to choosing this event's
  // previous step ids. Setting those ids in the metadata keeps build_a2a_event from writing its
  // empty default.
  std::optional<std::vector<std::string>> sub_steps = _get_sub_agent_previous_steps(message);
  JsonArray previous;
  for (std::string& id : _determine_previous_step_ids(message, sub_steps)) previous.emplace_back(std::move(id));

  Json step_usage;
  // Usage for a tool result comes from inside response_metadata, while AI messages carry theirs
  // directly under usage_metadata. Without it step_usage stays null.
  if (const Json* metadata = message.if_contains("response_metadata"); metadata && metadata->is_object())
    if (const Json* usage = metadata->get_object().if_contains(utils::USAGE_METADATA_KEY)) step_usage = *usage;

  A2AEventParts parts;
  parts.metadata = JsonObject{{"status", utils::Status::FINISHED}, {"time", execution_time}, {"previous_step_ids", std::move(previous)}};
  // Absent args become an empty object, and an absent output falls back to the message's own
  // content. The execution time appears twice, here and as "time" in the metadata.
  parts.tool_info = JsonObject{{"id", field(message, "tool_call_id")},
                               {"name", tool_name},
                               {"args", args ? *args : Json(JsonObject{})},
                               {"output", output ? *output : field(message, "content")},
                               {"execution_time", execution_time}};
  parts.step_usage = std::move(step_usage);
  A2AEvent event = _create_a2a_event(A2AStreamEventType::TOOL_RESULT, _get_tool_processing_content({printed_name(tool_name)}),
                                     std::move(parts));
  _record_tool_completion(message, event);
  return event;
}

// Turns a chunk written by a running tool into an event and hands it straight to the writer. A
// chunk whose event_type is missing, not a string, unknown or not a tool call or result is dropped
// silently, so a tool can write other data without disturbing the stream.
void BaseLangGraphAgent::_create_tool_streaming_event(const JsonObject& chunk, const ::langgraph::StreamWriter& writer,
                                                      std::string_view tool_name) {
  const JsonObject* fields = &chunk;
  const Json* kind = fields->if_contains("event_type");
  if (kind == nullptr || !kind->is_string()) return;
  A2AStreamEventType event_type;
  try {
    // An unknown event name raises ValueError, which here just means that the chunk is not an
    // event.
    event_type = types::a2a_stream_event_type_from_string(kind->get_string());
  } catch (const host::ValueError&) {
    return;
  }
  if (event_type != A2AStreamEventType::TOOL_CALL && event_type != A2AStreamEventType::TOOL_RESULT) return;
  const Json* content = fields->if_contains("content");
  A2AEventParts parts;
  parts.metadata = field(*fields, "metadata");
  parts.tool_info = field(*fields, "tool_info");
  parts.thinking_and_activity_info = field(*fields, "thinking_and_activity_info");
  // The default text is used only when the content key is absent. For a tool called search it
  // reads "Processing with tools: search".
  Json text = content ? *content : Json(fmt::format("Processing with tools: {}", tool_name));
  writer(build_a2a_event(event_type, std::move(text), std::move(parts)));
}

// ---- messages to events ----

std::string BaseLangGraphAgent::_get_tool_processing_content(const std::vector<std::string>& tool_names) const {
  // Keeps the first occurrence of each name in call order: search, search, calc gives "Processing
  // with tools: search, calc". The views point into tool_names, so they must not outlive this
  // call.
  std::vector<std::string_view> unique;
  unique.reserve(tool_names.size());
  for (const auto& tool : tool_names)
    if (std::find(unique.begin(), unique.end(), tool) == unique.end()) unique.push_back(tool);
  // The shorter "delegate_to" (no underscore) is the wording test; step ids use the stricter one.
  bool delegates = std::any_of(unique.begin(), unique.end(),
                               [](std::string_view tool) { return tool.substr(0, 11) == "delegate_to"; });
  // One delegating tool switches the wording for the whole line: calc and delegate_to_writer give
  // "Processing with sub-agents: calc, delegate_to_writer".
  return fmt::format("{} {}", delegates ? "Processing with sub-agents:" : "Processing with tools:",
                     fmt::join(unique, ", "));
}

// Only the finish reason "stop" marks a final response. An answer cut off with "length", or one
// without response metadata, is sent as a content chunk.
bool BaseLangGraphAgent::_is_final_response(const JsonObject& message) const {
  const Json* metadata = message.if_contains("response_metadata");
  if (metadata == nullptr || !metadata->is_object() || metadata->get_object().empty()) return false;
  const Json* reason = metadata->get_object().if_contains("finish_reason");
  return reason != nullptr && reason->is_string() && reason->get_string() == "stop";
}

// An empty result is a valid answer: build_a2a_event then supplies an empty previous_step_ids.
// That is why a failed lookup is logged and swallowed here, so the final response still goes out
// without its links.
JsonObject BaseLangGraphAgent::_build_metadata_for_final_response(bool is_final_response) {
  if (!is_final_response) return {};
  try {
    std::optional<std::vector<std::string>> previous = _get_previous_step_ids();
    if (previous && !previous->empty()) {
      JsonArray ids;
      for (std::string& id : *previous) ids.emplace_back(std::move(id));
      return JsonObject{{"previous_step_ids", std::move(ids)}};
    }
  } catch (const std::exception& error) {
    stream_detail::logger().warning(host::LogOptions{.exc_info = std::current_exception()},
                                    "Attaching previous_step_ids to final response failed: {}", error.what());
  }
  return {};
}

// The event type, the is_final field and the returned flag all come from the same test, so they
// cannot disagree.
std::pair<A2AEvent, bool> BaseLangGraphAgent::_create_ai_message_event(const JsonObject& message) {
  bool final = _is_final_response(message);
  A2AEventParts parts;
  parts.metadata = _build_metadata_for_final_response(final);
  parts.is_final = final;
  parts.step_usage = field(message, "usage_metadata");
  A2AEvent event = build_a2a_event(final ? A2AStreamEventType::FINAL_RESPONSE : A2AStreamEventType::CONTENT_CHUNK,
                                   field(message, "content"), std::move(parts));
  return {std::move(event), final};
}

// Returns the event, if the message makes one, and whether it is the final response. An AI message
// with tool calls is not final even if its finish reason is "stop". An AI message with neither
// calls nor content, like any other message type, gives no event and is not final.
std::pair<std::optional<A2AEvent>, bool> BaseLangGraphAgent::_parse_a2a_stream_message(const JsonObject& message) {
  if (is_ai_message(message)) {
    // An answer that calls tools shows its calls only; its text is not an event of its own.
    if (host::truthy(field(message, "tool_calls"))) return {_create_tool_call_event(message), false};
  } else if (is_tool_message(message)) {
    return {_create_tool_result_event(message), false};
  }
  if (is_ai_message(message) && host::truthy(field(message, "content"))) {
    auto [event, final] = _create_ai_message_event(message);
    return {std::move(event), final};
  }
  return {std::nullopt, false};
}

// Combines the graph state's metadata with the event's own. With state {agent_name: A, k: 1} and
// event {agent_name: B} the result is {agent_name: B, k: 1}. The previous step ids are the
// exception: both lists go through _merge_previous_step_ids.
void BaseLangGraphAgent::_merge_event_metadata(A2AEvent& event_data, const JsonObject& stream_item) {
  static const Json empty_map = JsonObject{};
  const Json* state_value = stream_item.if_contains("metadata");
  const Json& state = state_value ? *state_value : empty_map;
  Json& own = event_data["metadata"];
  if (own.is_null()) own = JsonObject{};

  // Key-by-key merging needs two objects. Otherwise a non-empty state value replaces the event's
  // metadata whole, and an empty one leaves it alone.
  if (!state.is_object() || !own.is_object()) {
    if (host::truthy(state)) own = state;
    return;
  }
  const JsonObject& state_map = state.get_object();
  JsonObject& own_map = own.get_object();
  const Json* state_prev = state_map.if_contains("previous_step_ids");
  const Json* event_prev = own_map.if_contains("previous_step_ids");
  // Both id lists are copied before the maps change, since the pointers above refer to entries
  // that are moved out and replaced below.
  Json state_ids = state_prev && host::truthy(*state_prev) ? *state_prev : Json(JsonArray{});
  Json event_ids = event_prev && host::truthy(*event_prev) ? *event_prev : Json(JsonArray{});
  std::optional<JsonArray> ids = _merge_previous_step_ids(state_ids, event_ids);
  if (!state_map.empty()) {
    // The state's entries first, the event's own written over them: its name and step id win.
    JsonObject combined = state_map;
    for (auto& entry : own_map) combined[entry.key()] = std::move(entry.value());
    own_map = std::move(combined);
  }
  // Written last, because the overlay above has just put the event's own list back over the
  // state's. With no merged list, that overlaid value stands.
  if (ids) own_map["previous_step_ids"] = std::move(*ids);
}

// Hands all waiting artifacts to one event and leaves the queue empty, so the next event does not
// repeat them. The explicit reassignment gives the moved-from array a known state.
void BaseLangGraphAgent::_attach_pending_artifacts(A2AEvent& event_data, JsonArray& pending_artifacts) {
  if (pending_artifacts.empty()) return;
  event_data["artifacts"] = std::move(pending_artifacts);
  pending_artifacts = JsonArray{};
}

void BaseLangGraphAgent::_attach_references_to_final_event(A2AEvent& event_data, const Json& references) {
  if (host::truthy(references)) event_data["references"] = references;
}

// Metadata and waiting artifacts go on whichever event comes next; references and total usage are
// added to the final response only.
void BaseLangGraphAgent::_enhance_event_with_context(A2AEvent& event_data, const JsonObject& stream_item,
                                                     JsonArray& pending_artifacts, const Json& references,
                                                     bool is_final) {
  _merge_event_metadata(event_data, stream_item);
  _attach_pending_artifacts(event_data, pending_artifacts);
  if (is_final && host::truthy(references)) _attach_references_to_final_event(event_data, references);
  if (is_final) {
    const Json& total = field(stream_item, utils::TOTAL_USAGE_KEY);
    if (host::truthy(total)) event_data[utils::TOTAL_USAGE_KEY] = total;
  }
}

// Queues artifacts not seen before. The caller keeps the hash set across states, because each
// state can list earlier artifacts again. Identity is the hash of "data:name": data x with name
// report gives "x:report", and a missing part counts as empty text.
void BaseLangGraphAgent::_process_artifacts(const JsonObject& item, JsonArray& pending_artifacts,
                                            std::unordered_set<std::string>& seen_artifact_hashes) {
  const Json& artifacts = field(item, "artifacts");
  if (!host::truthy(artifacts)) return;
  const JsonArray& list = artifacts.as_array();
  stream_detail::logger().info("Agent '{}': Artifacts: {}", name, list.size());
  for (const Json& artifact_value : list) {
    const JsonObject& artifact = artifact_value.as_object();
    const Json* data = artifact.if_contains("data");
    const Json* artifact_name = artifact.if_contains("name");
    std::string key_text = data ? printed_name(*data) : std::string();
    key_text += ':';
    if (artifact_name) key_text += printed_name(*artifact_name);
    // insert() reports true only for a new hash, so the check and the recording are one step, and
    // list order is kept.
    if (seen_artifact_hashes.insert(host::sha256_hex(key_text)).second) pending_artifacts.push_back(artifact_value);
  }
}

// Converts the messages added since the last state. With 3 processed and 5 in the state, it reads
// indexes 3 and 4 and returns 5 as the new count, which the caller passes in next time.
StreamItemResult BaseLangGraphAgent::_process_a2a_stream_item(const JsonObject& item, JsonArray& pending_artifacts,
                                                              std::unordered_set<std::string>& seen_artifact_hashes,
                                                              std::size_t processed_message_count) {
  StreamItemResult result;
  result.processed_message_count = processed_message_count;
  // Runs before the messages are read, so artifacts that arrive with this state can go out on its
  // first event. It also runs for a state without messages; those artifacts wait in the queue.
  _process_artifacts(item, pending_artifacts, seen_artifact_hashes);
  const Json& references = field(item, "references");
  const Json& messages_value = field(item, "messages");
  if (!host::truthy(messages_value)) return result;
  const JsonArray& messages = messages_value.as_array();
  // Counts every message, including those that yield no event, so they are not converted again
  // with the next state.
  result.processed_message_count = messages.size();
  for (std::size_t i = processed_message_count; i < messages.size(); ++i) {
    auto [event, final] = _parse_a2a_stream_message(messages[i].as_object());
    // Context is added only to events that will be sent. A held-back event therefore does not use
    // up the pending artifacts, which stay for the next one.
    if (event && _should_yield_a2a_event(*event)) {
      _enhance_event_with_context(*event, item, pending_artifacts, references, final);
      result.events.push_back(std::move(*event));
    }
    // Set outside the check above: a final response marks the result as final even when its event
    // is held back.
    if (final) result.is_final = true;
  }
  return result;
}

// Routes a stream part by its mode: "custom" holds one ready event, "values" a whole graph state.
// Any other mode gives no events and returns the message count unchanged.
StreamItemResult BaseLangGraphAgent::_handle_stream_item(::langgraph::StreamPart& item, JsonArray& pending_artifacts,
                                                         std::unordered_set<std::string>& seen_artifact_hashes,
                                                         std::size_t processed_message_count) {
  StreamItemResult result;
  result.processed_message_count = processed_message_count;
  if (item.mode == "custom") {
    // Streaming tools and sub-agents write finished events: they pass as written.
    JsonObject& event = item.data.as_object();
    // The event is moved out of the stream part, so the caller must not read item.data afterwards.
    // No state metadata, artifacts or references are added on this path.
    if (_should_yield_a2a_event(event)) result.events.push_back(std::move(event));
    return result;
  }
  if (item.mode == "values")
    return _process_a2a_stream_item(item.state(), pending_artifacts, seen_artifact_hashes, processed_message_count);
  return result;
}

}  // namespace tavren_agents::agent
