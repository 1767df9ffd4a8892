// Replaces "$tool_output.<call_id>" strings in tool arguments by the stored outputs they name.
// Only values are references, never keys; a string that begins with the prefix must be a whole
// valid reference. Resolution stops at the first bad reference with a ToolReferenceError.
#pragma once

#include <optional>
#include <string>

#include "tavren_agents/utils/langgraph/tool_output_management/records.hpp"

namespace tavren_agents::utils::langgraph::tool_output_management {

class ToolOutputManager;

class ToolReferenceResolver {
 public:
  explicit ToolReferenceResolver(ToolOutputConfig config) : config(std::move(config)) {}

  ToolOutputConfig config;

  // A new map with the same keys in the same order; `args` is left unchanged.
  host::JsonObject resolve_references(const host::JsonObject& args, ToolOutputManager& manager,
                                      const std::optional<std::string>& thread_id = std::nullopt) const;
  host::Json _resolve_value(const host::Json& value, ToolOutputManager& manager,
                            const std::optional<std::string>& thread_id = std::nullopt) const;
  host::JsonArray _resolve_list(const host::JsonArray& items, ToolOutputManager& manager,
                                const std::optional<std::string>& thread_id = std::nullopt) const;
  host::Json _resolve_single_reference(const std::string& reference, ToolOutputManager& manager,
                                       const std::optional<std::string>& thread_id = std::nullopt) const;
};

}  // namespace tavren_agents::utils::langgraph::tool_output_management
