#include "tavren_agents/utils/langgraph/tool_output_management/tool_reference_resolver.hpp"

#include <mutex>

#include "tavren_agents/utils/langgraph/tool_output_management/tool_output_manager.hpp"
#include "host/logging.hpp"

namespace tavren_agents::utils::langgraph::tool_output_management {


host::JsonObject ToolReferenceResolver::resolve_references(const host::JsonObject& args, ToolOutputManager& manager,
                                                           const std::optional<std::string>& thread_id) const {
  host::JsonObject resolved;
  for (const auto& entry : args) resolved[entry.key()] = _resolve_value(entry.value(), manager, thread_id);
  return resolved;
}

host::Json ToolReferenceResolver::_resolve_value(const host::Json& value, ToolOutputManager& manager,
                                                 const std::optional<std::string>& thread_id) const {
  if (value.is_string() && value.get_string().starts_with(TOOL_OUTPUT_REFERENCE_PREFIX)) {
    std::string reference(value.get_string());
    module_logger().debug("Resolved reference " + reference);
    return _resolve_single_reference(reference, manager, thread_id);
  }
  if (value.is_object()) return resolve_references(value.get_object(), manager, thread_id);
  if (value.is_array()) return _resolve_list(value.get_array(), manager, thread_id);
  return value;
}

host::JsonArray ToolReferenceResolver::_resolve_list(const host::JsonArray& items, ToolOutputManager& manager,
                                                     const std::optional<std::string>& thread_id) const {
  host::JsonArray resolved;
  resolved.reserve(items.size());
  for (const auto& item : items) resolved.push_back(_resolve_value(item, manager, thread_id));
  return resolved;
}

host::Json ToolReferenceResolver::_resolve_single_reference(const std::string& reference, ToolOutputManager& manager,
                                                            const std::optional<std::string>& thread_id) const {
  auto call_id = match_reference(reference);
  if (!call_id)
    throw ToolReferenceError("Invalid reference format: " + reference + ". Expected: $tool_output.<call_id>",
                             reference);
  // The tool's arguments hold values, not shared ones: the stored data is copied into them, once,
  // under the manager's lock, which whoever changes a stored value in place holds meanwhile.
  std::lock_guard guard(manager.lock());
  auto stored = manager.get_output(*call_id, thread_id);
  if (!stored) {
    std::string context = thread_id && !thread_id->empty() ? " in thread " + *thread_id : "";
    throw ToolReferenceError("Tool output not found for call ID: " + *call_id + context, reference, *call_id);
  }
  return stored->data ? *stored->data : host::Json(nullptr);
}

}  // namespace tavren_agents::utils::langgraph::tool_output_management
