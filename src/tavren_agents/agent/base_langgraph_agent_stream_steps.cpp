// Step ids, delegation-tool detection and the previous-step linkage of the A2A stream.
//
// Linkage is best effort: a failure here logs a warning and leaves the event as it stands, it
// never ends a stream.
#include "tavren_agents/agent/base_langgraph_agent.hpp"

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/pyformat.hpp"
#include "host/unicode.hpp"
#include "tavren_agents/utils/step_counter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tavren_agents::agent {

using host::Json;
using host::JsonArray;
using host::JsonObject;
using types::A2AEvent;
using types::A2AStreamEventType;

namespace {

// Matched case-sensitively and with its trailing underscore, so "delegate_to" and "Delegate_to_x"
// both fall outside it. Step id building and delegation detection share it and must agree on what
// a delegation name is.
constexpr std::string_view DELEGATION_TOOL_PREFIX = "delegate_to_";

// Three digits is a minimum width, not a limit: 7 gives "007" and 1234 gives "1234". Ids therefore
// sort as text in counter order only up to 999.
std::string padded(std::int64_t counter) { return fmt::format("{:03d}", counter); }

// The text of a tool name entry; a missing one reads as empty, a name that is not text (null
// included) is a fault.
std::string_view name_text(const JsonObject& info) {
  const Json* name = info.if_contains("name");
  if (name == nullptr) return {};
  return name->as_string();
}

// Keeps the first occurrence of every id, in order.
template <class Container>
std::vector<std::string> unique_in_order(const Container& ids) {
  // A linear search per id keeps the input order without a second container. Order matters because
  // sequential mode links to the last element; an id that is added again keeps its first position
  // and does not move to the end.
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids)
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  return out;
}

JsonArray to_json_ids(const std::vector<std::string>& ids) {
  JsonArray out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.emplace_back(id);
  return out;
}

}  // namespace

// ---- step ids ----

std::string BaseLangGraphAgent::_extract_tool_name_prefix(std::string_view tool_name) const {
  // Delegation names are cut down to the agent's own name: "delegate_to_ResearchAgent" becomes
  // "Research" and then "rese". The "Agent" ending is tested before lowercasing, so a lowercase
  // "agent" ending stays. "delegate_to_Agent" leaves nothing, and the empty result is turned into
  // "unkn" by the callers.
  if (tool_name.substr(0, DELEGATION_TOOL_PREFIX.size()) == DELEGATION_TOOL_PREFIX) {
    std::string_view rest = tool_name.substr(DELEGATION_TOOL_PREFIX.size());
    if (rest.size() >= 5 && rest.substr(rest.size() - 5) == "Agent") rest.remove_suffix(5);
    return std::string(host::utf8_prefix(host::to_lower(rest), 4));
  }
  // Other names with underscores are represented by their first part that is not a generic word,
  // in its original case: "weather_tool" gives "weat" and "Get_Weather" gives "Get".
  if (tool_name.find('_') != std::string_view::npos) {
    static constexpr std::array<std::string_view, 4> generic = {"tool", "generator", "calculator", "forecast"};
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
      std::size_t cut = tool_name.find('_', start);
      // Empty parts are kept, so "_private" splits into "" and "private". The empty part is not in
      // the generic list and is chosen first, which makes the prefix empty.
      parts.push_back(tool_name.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
      if (cut == std::string_view::npos) break;
      start = cut + 1;
    }
    for (std::string_view part : parts)
      if (std::find(generic.begin(), generic.end(), part) == generic.end())
        return std::string(host::utf8_prefix(part, 4));
    // Reached only when every part is generic, as in "tool_generator", which gives "tool". The
    // split yields at least one part, so front() is valid.
    return std::string(host::utf8_prefix(parts.front(), 4));
  }
  // Without an underscore the generic list is not consulted, so "calculator" becomes "calc".
  return std::string(host::utf8_prefix(tool_name, 4));
}

// Builds the id for an event that announces tool calls. One call gives "tool_get_start_007";
// several share one "parent" id, whose category tells whether all, some or none of them delegate.
// Exceptions are left to _generate_meaningful_step_id, which replaces them with a random id.
std::string BaseLangGraphAgent::_generate_tool_call_step_id(const Json& tool_info, std::int64_t counter) const {
  if (!host::truthy(tool_info)) return "tool_start_" + padded(counter);
  // Tool information that is not a map raises here, which gives the random fallback id.
  const Json* calls_value = tool_info.as_object().if_contains("tool_calls");
  if (calls_value == nullptr || !host::truthy(*calls_value)) return "tool_start_" + padded(counter);
  const JsonArray& calls = calls_value->as_array();
  std::vector<std::string> prefixes;
  prefixes.reserve(calls.size());
  for (const Json& call : calls) {
    // as_object and name_text raise on an entry that is not a map or a name that is not text. Past
    // this loop each call is known to be a map, so the delegation check below does not meet a
    // malformed entry.
    std::string prefix = _extract_tool_name_prefix(name_text(call.as_object()));
    prefixes.push_back(prefix.empty() ? "unkn" : std::move(prefix));
  }
  // Holds one flag per call in call order, so front() belongs to the same call as
  // prefixes.front(). The list is not empty here, because an empty one returned above.
  std::vector<bool> delegation = _get_delegation_info_from_tool_calls(*calls_value);
  if (calls.size() == 1)
    return fmt::format("{}_{}_start_{}", delegation.front() ? "agent" : "tool", prefixes.front(), padded(counter));

  std::string joined;
  for (const auto& prefix : prefixes) joined += prefix;
  // The joined prefixes are cut again to keep the id short: "weat" and "sear" join to "weatsear"
  // and end as "weatse". Stripping comes first so that outer blanks do not use up the six places.
  std::string combined(host::utf8_prefix(host::strip(joined), 6));
  // Each prefix is non-empty, yet prefixes made only of blanks can still strip to nothing.
  if (combined.empty()) combined = "multi";
  bool all = std::all_of(delegation.begin(), delegation.end(), [](bool d) { return d; });
  bool any = std::any_of(delegation.begin(), delegation.end(), [](bool d) { return d; });
  // The order of the tests matters: any is also true when all is, so all must be asked first. One
  // delegating call beside a plain one gives "mixed".
  std::string_view category = all ? "agent" : any ? "mixed" : "tool";
  return fmt::format("{}_{}_parent_{}", category, combined, padded(counter));
}

// Expects the map of a single tool, with its name at the top level, rather than a "tool_calls"
// list. A missing name gives "tool_unkn_done_013", while a null name raises and ends in the
// caller's random id.
std::string BaseLangGraphAgent::_generate_tool_result_step_id(const Json& tool_info, std::int64_t counter) const {
  if (!host::truthy(tool_info)) return "tool_done_" + padded(counter);
  std::string prefix = _extract_tool_name_prefix(name_text(tool_info.as_object()));
  if (prefix.empty()) prefix = "unkn";
  return fmt::format("{}_{}_done_{}", _is_delegation_tool_from_info(tool_info) ? "agent" : "tool", prefix,
                     padded(counter));
}

// Delegates with null tool information, which the tool branches treat as absent; a TOOL_CALL then
// gets the plain "tool_start_" form.
std::string BaseLangGraphAgent::_generate_meaningful_step_id(A2AStreamEventType event_type) {
  static const Json no_tool_info;
  return _generate_meaningful_step_id(event_type, no_tool_info);
}

std::string BaseLangGraphAgent::_generate_meaningful_step_id(A2AStreamEventType event_type, const Json& tool_info) {
  try {
    // The number is drawn before the tool information is examined, so an event whose id falls back
    // to a random one still uses up a number and leaves a gap in the sequence.
    std::int64_t counter = utils::get_next_step_number();
    switch (event_type) {
      case A2AStreamEventType::TOOL_CALL:
        return _generate_tool_call_step_id(tool_info, counter);
      case A2AStreamEventType::TOOL_RESULT:
        return _generate_tool_result_step_id(tool_info, counter);
      case A2AStreamEventType::FINAL_RESPONSE:
        return "final_" + padded(counter);
      case A2AStreamEventType::CONTENT_CHUNK:
        return "content_" + padded(counter);
      default:
        // The remaining event types use their own text as the label, for example
        // "status_update_001".
        return fmt::format("{}_{}", types::to_string(event_type), padded(counter));
    }
  } catch (const std::exception&) {
    // Ids are labels, not keys the run depends on: a random one beats losing the event.
    return "stp_" + host::uuid4_hex().substr(0, 8);
  }
}

// ---- delegation-tool detection ----

bool BaseLangGraphAgent::_is_delegation_tool_name(std::string_view tool_name) {
  // substr clamps its length, so a name shorter than the prefix compares unequal instead of
  // raising. The bare prefix itself counts as a delegation name.
  return tool_name.substr(0, DELEGATION_TOOL_PREFIX.size()) == DELEGATION_TOOL_PREFIX;
}

// Reads the flag from a tool given as JSON. Each missing or wrongly typed level, and an empty
// metadata map, simply means "not a delegation tool"; the flag is judged by truthiness, not by
// being a boolean.
bool BaseLangGraphAgent::_is_delegation_tool(const Json& tool_instance) {
  const JsonObject* instance = tool_instance.if_object();
  const Json* metadata = instance ? instance->if_contains("metadata") : nullptr;
  const JsonObject* map = metadata ? metadata->if_object() : nullptr;
  if (map == nullptr || map->empty()) return false;
  const Json* flag = map->if_contains("is_delegation_tool");
  return flag != nullptr && host::truthy(*flag);
}

bool BaseLangGraphAgent::_is_delegation_tool(const langchain_core::BaseTool* tool_instance) {
  if (tool_instance == nullptr || !tool_instance->metadata || tool_instance->metadata->empty()) return false;
  const Json* flag = tool_instance->metadata->if_contains("is_delegation_tool");
  return flag != nullptr && host::truthy(*flag);
}

// Either sign is enough: a truthy flag on the tool instance, or the name prefix. A false flag does
// not overrule the name, so "delegate_to_x" with an unmarked instance is still a delegation.
bool BaseLangGraphAgent::_is_delegation_tool_from_info(const Json& tool_info) const {
  const JsonObject* info = tool_info.if_object();
  if (info == nullptr) {
    stream_detail::logger().warning("Unexpected tool info payload type: {}", stream_detail::kind_name(tool_info));
    return false;
  }
  const Json* instance = info->if_contains("tool_instance");
  if (instance != nullptr && host::truthy(*instance) && _is_delegation_tool(*instance)) return true;
  const Json* name = info->if_contains("name");
  // The type is tested before the text is read, so a null or numeric name yields false here,
  // unlike in name_text, where it raises.
  return name != nullptr && name->is_string() && _is_delegation_tool_name(name->get_string());
}

// Returns exactly one flag per entry so that callers can match flags to calls by index; an entry
// that is not a map is logged and counted as false rather than left out. Anything but an array
// gives an empty list.
std::vector<bool> BaseLangGraphAgent::_get_delegation_info_from_tool_calls(const Json& tool_calls) const {
  std::vector<bool> flags;
  const JsonArray* calls = tool_calls.if_array();
  if (calls == nullptr) return flags;
  flags.reserve(calls->size());
  for (const Json& call : *calls) {
    if (!call.is_object()) {
      stream_detail::logger().warning("Unexpected tool call payload type: {}", stream_detail::kind_name(call));
      flags.push_back(false);
    } else {
      flags.push_back(_is_delegation_tool_from_info(call));
    }
  }
  return flags;
}

// ---- previous steps ----

std::vector<std::string> BaseLangGraphAgent::_filter_step_ids_by_mode(const std::vector<std::string>& step_ids,
                                                                      std::string_view operation_mode) {
  // Only the exact text "sequential" narrows the list to its latest id; any other mode passes all
  // ids on, since parallel steps may all precede the next one.
  if (operation_mode != "sequential") return step_ids;
  if (step_ids.empty()) return {};
  return {step_ids.back()};
}

// Prefers the coordinator's list, which holds only tool steps recorded at this level, over the
// completed list, which also contains sub-agent steps. No thread id and no recorded steps both
// give nullopt. Lookups use find, so asking creates no entry for the thread, and the result is a
// copy made under the lock.
std::optional<std::vector<std::string>> BaseLangGraphAgent::_get_previous_step_ids() {
  std::string thread_id = stream_detail::current_thread_id();
  if (thread_id.empty()) return std::nullopt;
  std::string mode = stream_detail::current_operation_mode();
  const std::lock_guard maps_lock(_thread_maps_mutex);
  if (const auto* coordinator = _coordinator_completed_tool_steps_by_thread.find(thread_id);
      coordinator != nullptr && !coordinator->empty())
    return _filter_step_ids_by_mode(*coordinator, mode);
  if (auto it = _completed_tool_steps_by_thread.find(thread_id);
      it != _completed_tool_steps_by_thread.end() && !it->second.empty())
    return _filter_step_ids_by_mode(it->second, mode);
  return std::nullopt;
}

// Puts the event's ids first, then the state's, dropping nulls and repeats. State ["s2","s0"] with
// event ["s1","s2"] gives ["s1","s2","s0"]. Two nulls, or two non-null values that are both no
// arrays, give nullopt; otherwise a value that is no array contributes nothing, and the result may
// be an empty array.
std::optional<host::JsonArray> BaseLangGraphAgent::_merge_previous_step_ids(const Json& state_prev,
                                                                            const Json& event_prev) {
  if (state_prev.is_null() && event_prev.is_null()) return std::nullopt;
  if (!state_prev.is_null() && !event_prev.is_null() && !state_prev.is_array() && !event_prev.is_array())
    return std::nullopt;
  JsonArray merged;
  auto take = [&merged](const Json& ids) {
    if (!ids.is_array()) return;
    // Ids are compared as JSON values, so the number 7 and the text "7" remain two entries.
    for (const Json& id : ids.get_array())
      if (!id.is_null() && std::find(merged.begin(), merged.end(), id) == merged.end()) merged.push_back(id);
  };
  take(event_prev);
  take(state_prev);
  return merged;
}

// ---- tool-call linkage ----

void BaseLangGraphAgent::_link_tool_call_to_previous_status(A2AEvent& event) {
  try {
    std::string thread_id = stream_detail::current_thread_id();
    if (thread_id.empty()) return;
    JsonObject metadata;
    // Works on a copy that is written back whole, so the event's other metadata survives and an
    // early return leaves the event untouched. Metadata that is not a map is replaced once a link
    // is found.
    if (const Json* given = event.if_contains("metadata"); given && given->is_object()) metadata = given->get_object();
    // Links already present win. An empty list is falsy and counts as not linked yet.
    if (const Json* prev = metadata.if_contains("previous_step_ids"); prev && host::truthy(*prev)) return;
    std::string mode = stream_detail::current_operation_mode();

    // Held until the ids have been copied into the event, because steps points into the shared
    // maps and another thread could change the list meanwhile.
    const std::lock_guard maps_lock(_thread_maps_mutex);
    const std::vector<std::string>* steps = nullptr;
    if (const auto* coordinator = _coordinator_completed_tool_steps_by_thread.find(thread_id);
        coordinator != nullptr && !coordinator->empty())
      steps = coordinator;
    else if (auto done = _completed_tool_steps_by_thread.find(thread_id); done != _completed_tool_steps_by_thread.end())
      steps = &done->second;

    if (steps != nullptr && !steps->empty()) {
      metadata["previous_step_ids"] =
          mode == "sequential" ? JsonArray{Json(steps->back())} : to_json_ids(*steps);
      event["metadata"] = std::move(metadata);
      return;
    }
    // Only when the thread has no completed tool step does the call link to the last status step,
    // as happens for the first tool call of a run.
    if (auto it = _last_status_step_id_by_thread.find(thread_id);
        it != _last_status_step_id_by_thread.end() && !it->second.empty()) {
      metadata["previous_step_ids"] = JsonArray{Json(it->second)};
      event["metadata"] = std::move(metadata);
    }
  } catch (const std::exception&) {
    stream_detail::warn_with_trace("Failed linking tool call to previous step: ", std::current_exception());
  }
}

// Remembers, for each tool call id, the step id of the event that announced it.
// _determine_previous_step_ids later uses this to link a result to its call, so registration has
// to come before the result is handled.
void BaseLangGraphAgent::_register_tool_call_parent_steps(const A2AEvent& event, const JsonArray& tool_calls_details) {
  try {
    std::string thread_id = stream_detail::current_thread_id();
    if (thread_id.empty()) return;
    const Json* metadata = event.if_contains("metadata");
    const Json* step_id = metadata && metadata->is_object() ? metadata->get_object().if_contains("step_id") : nullptr;
    if (step_id == nullptr || !host::truthy(*step_id)) return;
    std::string parent = host::py_str(*step_id);
    const std::lock_guard maps_lock(_thread_maps_mutex);
    auto& parents = _tool_parent_map_by_thread[thread_id];
    for (const Json& detail : tool_calls_details) {
      const Json* id = detail.as_object().if_contains("id");
      // Keys go through py_str, as the later lookup does, so numeric and text ids meet. Calls
      // without a usable id are skipped because no result could be matched to them.
      if (id != nullptr && host::truthy(*id)) parents[host::py_str(*id)] = parent;
    }
  } catch (const std::exception&) {
    stream_detail::warn_with_trace("Registering tool call parent steps failed: ", std::current_exception());
  }
}

// Gives nullopt when the message carries no non-empty list, but an engaged, empty vector when
// every entry had an unusable type. Texts are kept and integers become text, so ["s1", 2, null]
// gives "s1" and "2". Repeats and blanks stay in; _record_tool_completion removes them.
std::optional<std::vector<std::string>> BaseLangGraphAgent::_get_sub_agent_previous_steps(
    const JsonObject& message) const {
  try {
    const Json* metadata = message.if_contains("response_metadata");
    if (metadata == nullptr || !metadata->is_object()) return std::nullopt;
    const Json* prev = metadata->get_object().if_contains("previous_step_ids");
    if (prev == nullptr || !prev->is_array() || prev->get_array().empty()) return std::nullopt;
    std::vector<std::string> steps;
    for (const Json& id : prev->get_array()) {
      if (id.is_string())
        steps.emplace_back(id.get_string());
      else if (id.is_int64() || id.is_uint64())
        steps.push_back(host::py_str(id));
    }
    return steps;
  } catch (const std::exception&) {
    stream_detail::warn_with_trace("Failed extracting sub-agent previous steps: ", std::current_exception());
    return std::nullopt;
  }
}

std::vector<std::string> BaseLangGraphAgent::_determine_previous_step_ids(
    const JsonObject& message, const std::optional<std::vector<std::string>>& sub_prev) {
  // Steps reported by a sub-agent are closer predecessors than the announcing call, so the parent
  // map is consulted only without them.
  if (sub_prev && !sub_prev->empty()) return *sub_prev;
  try {
    std::string thread_id = stream_detail::current_thread_id();
    if (thread_id.empty()) return {};
    const std::lock_guard maps_lock(_thread_maps_mutex);
    auto it = _tool_parent_map_by_thread.find(thread_id);
    if (it == _tool_parent_map_by_thread.end()) return {};
    // at() raises when the message has no "tool_call_id"; the handler below turns that into a
    // warning and an empty list.
    auto parent = it->second.find(host::py_str(message.at("tool_call_id")));
    if (parent == it->second.end() || parent->second.empty()) return {};
    return {parent->second};
  } catch (const std::exception&) {
    stream_detail::warn_with_trace("Determining previous step IDs failed: ", std::current_exception());
    return {};
  }
}

// Updates the lists from which later events take their predecessors. The event must already have
// its step id; without one only the sub-agent's steps are added.
void BaseLangGraphAgent::_record_tool_completion(const JsonObject& message, const A2AEvent& event) {
  try {
    std::string thread_id = stream_detail::current_thread_id();
    if (thread_id.empty()) return;
    const std::lock_guard maps_lock(_thread_maps_mutex);
    auto& completed = _completed_tool_steps_by_thread[thread_id];
    auto& coordinator = _coordinator_completed_tool_steps_by_thread[thread_id];
    const Json* metadata = event.if_contains("metadata");
    const Json* step_id = metadata && metadata->is_object() ? metadata->get_object().if_contains("step_id") : nullptr;
    if (step_id != nullptr && step_id->is_string() && !step_id->get_string().empty()) {
      // The tool's own step goes into both lists, the sub-agent's steps below only into the
      // completed one. That keeps a coordinator's next call linked to the delegation result rather
      // than to the sub-agent's inner steps.
      completed.emplace_back(step_id->get_string());
      coordinator.emplace_back(step_id->get_string());
    }
    if (auto sub_steps = _get_sub_agent_previous_steps(message))
      for (const std::string& id : *sub_steps)
        if (!id.empty()) completed.push_back(id);
    // Recording the same completion twice therefore leaves the lists as they were after the first
    // time.
    completed = unique_in_order(completed);
    coordinator = unique_in_order(coordinator);
  } catch (const std::exception&) {
    stream_detail::warn_with_trace("Recording tool completion failed: ", std::current_exception());
  }
}

}  // namespace tavren_agents::agent
