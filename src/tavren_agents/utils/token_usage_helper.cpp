/*
 * Finds usage records in JSON and adds them up. The extract functions look where a reply, tool
 * output, command or agent response keeps its record and hand it on as found. Only a command
 * without a direct record needs a sum: it folds its messages' records through add_usage_metadata,
 * which adds plain counts with count_of and detail maps with _merge_token_details. Wrong types
 * along the way are treated like missing values, so odd input ends in null, an empty object or a
 * zero count.
 */
#include "tavren_agents/utils/token_usage_helper.hpp"

#include <cstdint>

namespace tavren_agents::utils {
namespace {

// A value that is not a number, such as null, a string or a nested object, counts as 0. A double
// loses its fraction, so 2.9 gives 2.
std::int64_t count_of(const host::JsonObject& record, std::string_view key) {
  const auto* value = record.if_contains(key);
  if (!value) return 0;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64()) return static_cast<std::int64_t>(value->get_uint64());
  if (value->is_double()) return static_cast<std::int64_t>(value->get_double());
  return 0;
}

// Missing, non-object and empty details all give nullptr, so the caller needs just one test for
// leaving the key out of the sum.
const host::JsonObject* non_empty_details(const host::JsonObject& record, std::string_view key) {
  const auto* value = record.if_contains(key);
  const auto* details = value ? value->if_object() : nullptr;
  return details && !details->empty() ? details : nullptr;
}

const host::JsonObject* object_member(const host::JsonObject& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value ? value->if_object() : nullptr;
}

}  // namespace

host::JsonObject _merge_token_details(const host::JsonObject& current, const host::JsonObject& new_details) {
  host::JsonObject merged;
  for (const auto& member : current) merged[member.key()] = count_of(current, member.key()) + count_of(new_details, member.key());
  // The first loop already added both sides for shared keys, so this one takes only keys new to
  // the result. With {cache_read: 4} and {cache_read: 1, audio: 2}, the first gives cache_read 5
  // and this one adds audio 2.
  for (const auto& member : new_details)
    if (!merged.contains(member.key())) merged[member.key()] = count_of(new_details, member.key());
  return merged;
}

host::Json add_usage_metadata(const host::Json& cur_accumulated_token_usage, const host::Json& new_token_usage) {
  if (cur_accumulated_token_usage.is_null()) return new_token_usage;
  if (new_token_usage.is_null()) return cur_accumulated_token_usage;
  // Used for a side that is neither null nor an object, and for absent details. The references
  // below bind to it, so it has to outlive them.
  static const host::JsonObject empty;
  const auto* current = cur_accumulated_token_usage.if_object();
  const auto* added = new_token_usage.if_object();
  const host::JsonObject& left = current ? *current : empty;
  const host::JsonObject& right = added ? *added : empty;

  host::JsonObject sum;
  for (std::string_view key : {"input_tokens", "output_tokens", "total_tokens"}) sum[key] = count_of(left, key) + count_of(right, key);
  for (std::string_view key : {"input_token_details", "output_token_details"}) {
    const auto* a = non_empty_details(left, key);
    const auto* b = non_empty_details(right, key);
    if (a || b) sum[key] = _merge_token_details(a ? *a : empty, b ? *b : empty);
  }
  return sum;
}

host::JsonObject extract_and_update_token_usage_from_ai_message(const host::Json& ai_message) {
  host::JsonObject update;
  if (const auto* message = ai_message.if_object())
    if (const auto* usage = object_member(*message, USAGE_METADATA_KEY); usage && !usage->empty())
      update[TOTAL_USAGE_KEY] = *usage;
  return update;
}

host::Json extract_token_usage_from_tool_output(const host::Json& tool_output) {
  if (const auto* map = tool_output.if_object())
    if (const auto* usage = map->if_contains(USAGE_METADATA_KEY)) return *usage;
  return nullptr;
}

host::Json extract_token_usage_from_tool_output(const ::langgraph::Command& tool_output) {
  return extract_token_usage_from_command(tool_output);
}

host::Json extract_token_usage_from_tool_output(const langchain_core::ToolOutput& tool_output) {
  if (const auto* command = tool_output.object_if<::langgraph::Command>()) return extract_token_usage_from_command(*command);
  return extract_token_usage_from_tool_output(tool_output.value());
}

host::Json extract_token_usage_from_command(const ::langgraph::Command& command) {
  const host::JsonObject& update = command.update;
  // A direct record wins outright: the messages are not read, so their usage is not added on top.
  if (const auto* usage = update.if_contains(USAGE_METADATA_KEY)) return *usage;
  const auto* messages_value = update.if_contains("messages");
  const auto* messages = messages_value ? messages_value->if_array() : nullptr;
  if (!messages || messages->empty()) return nullptr;
  // Starts as null, so the first record found is taken whole, extra keys included; a second one
  // turns it into a sum that keeps only the known keys.
  host::Json accumulated;
  for (const auto& message : *messages) {
    const auto* object = message.if_object();
    const auto* metadata = object ? object_member(*object, "response_metadata") : nullptr;
    if (!metadata) continue;
    if (const auto* usage = metadata->if_contains(USAGE_METADATA_KEY)) accumulated = add_usage_metadata(accumulated, *usage);
  }
  return accumulated;
}

host::Json extract_token_usage_from_agent_response(const host::Json& agent_response) {
  const auto* response = agent_response.if_object();
  if (!response) return nullptr;
  const auto* state_value = response->if_contains("full_final_state");
  if (!state_value) return nullptr;  // a missing final state holds no usage
  const auto* state = state_value->if_object();
  if (!state) return nullptr;
  const auto* usage = state->if_contains(TOTAL_USAGE_KEY);
  return usage ? *usage : host::Json(nullptr);
}

}  // namespace tavren_agents::utils
