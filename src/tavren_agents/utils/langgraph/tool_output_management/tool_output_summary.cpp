// The summary of a thread's stored outputs shown to the model, and the argument previews.
#include <algorithm>
#include <vector>

#include "host/pyformat.hpp"
#include "host/unicode.hpp"
#include "tavren_agents/utils/langgraph/tool_output_management/tool_output_manager.hpp"

namespace tavren_agents::utils::langgraph::tool_output_management {

std::string ToolOutputManager::generate_summary(const std::string& thread_id, std::int64_t max_entries) {
  return _generate_json_summary(thread_id, max_entries);
}

std::string ToolOutputManager::_generate_json_summary(const std::string& thread_id, std::int64_t max_entries) {
  std::lock_guard guard(lock_);
  std::vector<const ToolOutput*> records;
  if (const ThreadOutputs* thread_outputs = outputs_.find(thread_id))
    for (const auto& [call_id, record] : thread_outputs->entries()) records.push_back(&record);
  std::stable_sort(records.begin(), records.end(),
                   [](const ToolOutput* a, const ToolOutput* b) { return a->timestamp > b->timestamp; });
  // A range end: negative counts leave out that many at the old end.
  const auto total = static_cast<std::int64_t>(records.size());
  const std::int64_t kept = std::clamp(max_entries < 0 ? total + max_entries : max_entries, std::int64_t{0}, total);
  records.resize(static_cast<std::size_t>(kept));

  host::JsonArray entries;
  for (const ToolOutput* record : records) {
    // Read from the provider now, not kept from storing: data it no longer holds is not offered
    // to the model, whose reference to it would fail. With the in-memory provider a read costs
    // no copy.
    const std::optional<std::string> preview =
        record->get_data_preview(DATA_PREVIEW_TRUNCATION_LENGTH, storage_provider_.get(), thread_id);
    host::JsonObject entry;
    entry["reference"] = std::string(TOOL_OUTPUT_REFERENCE_PREFIX) + record->call_id;
    entry["tool"] = record->tool_name;
    if (record->data_description && !record->data_description->empty()) entry["description"] = *record->data_description;
    if (record->agent_name && !record->agent_name->empty()) entry["agent"] = *record->agent_name;
    if (preview && !preview->empty()) entry["data_preview"] = *preview;
    entries.push_back(std::move(entry));
  }
  host::PyJsonOptions options;
  options.indent = 2;
  return host::py_json_dumps(entries, options);
}

host::JsonObject ToolOutputManager::_format_tool_args(const host::JsonObject* tool_args) {
  host::JsonObject preview;
  if (tool_args == nullptr || tool_args->empty()) return preview;
  std::size_t index = 0;
  for (const auto& entry : *tool_args) {
    if (index++ == MAX_TOOL_ARGS_DISPLAY) break;
    preview[entry.key()] = _truncate_value(entry.value());
  }
  if (tool_args->size() > MAX_TOOL_ARGS_DISPLAY)
    preview["..."] = "and " + std::to_string(tool_args->size() - MAX_TOOL_ARGS_DISPLAY) + " more args";
  return preview;
}

host::Json ToolOutputManager::_truncate_value(const host::Json& value) {
  if (value.is_string()) return host::Json(_truncate_string(std::string(value.get_string())));
  if (value.is_array()) return _truncate_collection(value.get_array(), "items");
  if (value.is_object()) return _truncate_dict(value.get_object());
  std::string text = host::py_str(value);
  if (host::utf8_length(text) > STRING_TRUNCATION_LENGTH) return host::Json(_truncate_string(text));
  return value;
}

std::string ToolOutputManager::_truncate_string(const std::string& value) {
  if (host::utf8_length(value) <= STRING_TRUNCATION_LENGTH) return value;
  return std::string(host::utf8_prefix(value, STRING_TRUNCATION_LENGTH - 3)) + "...";
}

host::JsonArray ToolOutputManager::_truncate_collection(const host::JsonArray& collection,
                                                        const std::string& item_type) {
  host::JsonArray preview;
  const std::size_t shown = std::min(collection.size(), MAX_TOOL_ARGS_DISPLAY);
  for (std::size_t i = 0; i < shown; ++i) preview.push_back(_truncate_value(collection[i]));
  if (collection.size() > MAX_TOOL_ARGS_DISPLAY)
    preview.push_back(host::Json("... and " + std::to_string(collection.size() - MAX_TOOL_ARGS_DISPLAY) + " more " +
                                 item_type));
  return preview;
}

host::JsonObject ToolOutputManager::_truncate_dict(const host::JsonObject& value) {
  host::JsonObject preview;
  std::size_t index = 0;
  for (const auto& entry : value) {
    if (index++ == MAX_TOOL_ARGS_DISPLAY) break;
    preview[entry.key()] = _truncate_value(entry.value());
  }
  if (value.size() > MAX_TOOL_ARGS_DISPLAY)
    preview["..."] = "and " + std::to_string(value.size() - MAX_TOOL_ARGS_DISPLAY) + " more keys";
  return preview;
}

}  // namespace tavren_agents::utils::langgraph::tool_output_management
