// Per-tool configuration: injection gives one tool object a configuration schema, an agent-level
// default and the operations below, held by a component in the tool's `extensions` under
// CONFIG_SCHEMA_ATTR (so "is the tool injected" is `extensions.contains(CONFIG_SCHEMA_ATTR)`).
// The effective configuration of a call is the one its run configuration's metadata carries
// (the section "tool_configs" under the tool's name, else the top-level keys that name schema
// fields), else the default, else none.
#pragma once

#include <map>
#include <memory>

#include "platform/langchain_core/base_tool.hpp"
#include "tavren_agents/tools/config_schema.hpp"

namespace tavren_agents::tools {

inline constexpr const char* TOOL_CONFIG_SCHEMA_ATTR = "tool_config_schema";
inline constexpr const char* CONFIG_SCHEMA_ATTR = "_config_schema";
inline constexpr const char* CONFIG_ATTR = "_config";
inline constexpr const char* TOOL_CONFIGS_KEY = "tool_configs";

// Configuration instances that travel with a run beside its JSON metadata: a run configuration's
// live object under TOOL_CONFIGS_KEY, one instance per tool name. An instance of the tool's
// schema counts as the nested entry for that tool, taken as it is.
using ToolConfigInstances = std::map<std::string, ToolConfigPtr, std::less<>>;

// The operations injected into one tool; each acts on the tool it was made for. The tool owns
// its component; a caller that keeps the component past the tool gets host::RuntimeError from
// get_tool_config instead of a read of the freed tool.
class ToolConfigSupport {
 public:
  // `tool_alive` expires with the tool.
  ToolConfigSupport(const langchain_core::BaseTool& tool, std::weak_ptr<const void> tool_alive, ConfigSchemaPtr schema)
      : tool_(&tool), tool_alive_(std::move(tool_alive)), schema_(std::move(schema)) {}

  const ConfigSchemaPtr& config_schema() const noexcept { return schema_; }
  // Null clears the default; a map is validated into a configuration (host::ValidationError
  // passes through); anything else is host::ValueError. The default is unchanged on error.
  void set_tool_config(const host::Json& config);
  // An instance of the schema (or of one derived from it) is kept as it is.
  void set_tool_config(ToolConfigPtr config);
  const ToolConfigPtr& get_default_config() const noexcept { return default_; }
  bool has_tool_config() const noexcept { return default_ != nullptr; }
  ToolConfigPtr get_tool_config(const langchain_core::RunnableConfig* config = nullptr) const;

 private:
  const langchain_core::BaseTool* tool_;
  std::weak_ptr<const void> tool_alive_;
  ConfigSchemaPtr schema_;
  ToolConfigPtr default_;
};

// Replaces any earlier injection of the tool, clearing its default. A null schema is
// host::ValueError, and the tool keeps what it had.
void inject_config_methods_into_tool(langchain_core::BaseTool& tool, ConfigSchemaPtr config_schema);
// The injected component, or null for a tool that was never injected.
std::shared_ptr<ToolConfigSupport> tool_config_support(const langchain_core::BaseTool& tool);

std::vector<std::string> _get_config_field_names(const ConfigSchema& schema);
std::vector<std::string> _get_required_field_names(const ConfigSchema& schema);
ToolConfigPtr _extract_nested_config(const langchain_core::BaseTool& tool, const host::JsonObject& metadata,
                                     const langchain_core::LiveObjects* objects = nullptr);
ToolConfigPtr _extract_flattened_config(const langchain_core::BaseTool& tool, const host::JsonObject& metadata);
ToolConfigPtr _extract_runtime_config(const langchain_core::BaseTool& tool,
                                      const langchain_core::RunnableConfig* config);

}  // namespace tavren_agents::tools
