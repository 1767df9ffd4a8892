/*
 * Attaches a configuration component to a tool's extensions and works out which configuration
 * applies to a call. get_tool_config asks the run configuration first, trying a nested entry and
 * then top-level metadata fields, and falls back to the component's stored default. The extractors
 * find the schema through the tool and not through the component, so injection has to come first.
 * Unusable run metadata yields null and at most a log line, so the search moves on, while bad
 * arguments to the setters and to injection are thrown.
 */
#include "tavren_agents/tools/tool_config_injector.hpp"

#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/pyformat.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::tools {

namespace {

// The logger is looked up on first use and the reference kept, so later calls skip the lookup.
host::Logger& tool_config_injector_logger() {
  static host::Logger& instance = utils::LoggerManager::instance().get_logger("tavren_agents.tools.tool_config_injector");
  return instance;
}

// Renders names as a Python list or set would print: a and b between "[" and "]" give ['a', 'b'],
// and no names give just the brackets.
std::string quoted_list(const std::vector<std::string>& names, const char* open, const char* close) {
  std::string text = open;
  for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + host::py_repr_string(names[i]);
  return text + close;
}

// Names the JSON kind as Python would, for the "got ..." part of an error. set_tool_config deals
// with null and objects before calling it, so the default branch is not reached from there.
const char* json_kind_name(const host::Json& value) {
  switch (value.kind()) {
    case boost::json::kind::string: return "str";
    case boost::json::kind::int64:
    case boost::json::kind::uint64: return "int";
    case boost::json::kind::double_: return "float";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::array: return "list";
    default: return "NoneType";
  }
}

// The schema of an injected tool; a tool that was never injected has no schema to read.
ConfigSchemaPtr injected_schema(const langchain_core::BaseTool& tool) {
  const std::shared_ptr<ToolConfigSupport> support = tool_config_support(tool);
  // _extract_runtime_config checks for the component beforehand, so this error reaches those who
  // call an extractor directly on a tool without one.
  if (support == nullptr)
    throw host::AttributeError("'" + std::string(tool.class_name()) + "' object has no attribute '" + CONFIG_SCHEMA_ATTR +
                               "'");
  // Returned as a shared pointer of its own, so the schema stays alive for the extractor even if
  // the tool is injected again meanwhile.
  return support->config_schema();
}

}  // namespace

void ToolConfigSupport::set_tool_config(const host::Json& config) {
  if (config.is_null()) {
    default_.reset();
    return;
  }
  if (config.is_object()) {
    // construct() validates and may throw; the assignment happens after it, which is why a
    // rejected map leaves the old default in place.
    default_ = schema_->construct(config.get_object());
    return;
  }
  // A number such as 5 given to a schema TenantConfig ends in "or dict, got int".
  throw host::ValueError("Config must be an instance of " + schema_->name() + " or dict, got " + json_kind_name(config));
}

void ToolConfigSupport::set_tool_config(ToolConfigPtr config) {
  if (config == nullptr) {
    default_.reset();
    return;
  }
  // Membership is decided by the schema, not by the fields: a configuration of an unrelated schema
  // is refused even if its fields look the same.
  if (!config->is_instance_of(*schema_))
    throw host::ValueError("Config must be an instance of " + schema_->name() + " or dict, got " +
                           config->schema()->name());
  default_ = std::move(config);
}

ToolConfigPtr ToolConfigSupport::get_tool_config(const langchain_core::RunnableConfig* config) const {
  // Must stay ahead of the dereference of tool_, a plain pointer that dangles once the tool is
  // destroyed.
  if (tool_alive_.expired())
    throw host::RuntimeError("The tool of this configuration component no longer exists");
  // The run's values are read with the schema the tool carries now. A component replaced by a
  // later injection therefore follows the new schema here, but still falls back to its own
  // default.
  if (auto runtime = _extract_runtime_config(*tool_, config)) return runtime;
  return default_;
}

namespace {
// Only the tool's own extensions hold it, so it lives exactly as long as the tool.
constexpr const char* TOOL_LIFETIME_ATTR = "_config_tool_lifetime";
}  // namespace

void inject_config_methods_into_tool(langchain_core::BaseTool& tool, ConfigSchemaPtr config_schema) {
  // Every later operation of the component reads the schema.
  if (config_schema == nullptr)
    throw host::ValueError("Tool '" + tool.name + "': a configuration schema is required to inject configuration methods");
  // Kept across injections: a replaced component still works while the tool lives.
  std::shared_ptr<int> alive = tool.extensions.get_shared<int>(TOOL_LIFETIME_ATTR);
  // The token is made once per tool and reused. A fresh one on each injection would expire the
  // weak pointers of earlier components while the tool still lives. Its value 0 is never read;
  // only its lifetime matters.
  if (!alive) {
    alive = std::make_shared<int>(0);
    tool.extensions.set_shared(TOOL_LIFETIME_ATTR, alive);
  }
  // Storing under the same key replaces the former component, and the new one starts without a
  // default.
  tool.extensions.set_shared(CONFIG_SCHEMA_ATTR, std::make_shared<ToolConfigSupport>(tool, alive, std::move(config_schema)));
}

std::shared_ptr<ToolConfigSupport> tool_config_support(const langchain_core::BaseTool& tool) {
  return tool.extensions.get_shared<ToolConfigSupport>(CONFIG_SCHEMA_ATTR);
}

std::vector<std::string> _get_config_field_names(const ConfigSchema& schema) {
  std::vector<std::string> names;
  for (const auto& field : schema.fields()) names.push_back(field.name);
  return names;
}

// Fields that have a default are left out, since construct() can fill them in.
std::vector<std::string> _get_required_field_names(const ConfigSchema& schema) {
  std::vector<std::string> names;
  for (const auto& field : schema.fields())
    if (field.required()) names.push_back(field.name);
  return names;
}

ToolConfigPtr _extract_nested_config(const langchain_core::BaseTool& tool, const host::JsonObject& metadata,
                                     const langchain_core::LiveObjects* objects) {
  const ConfigSchemaPtr schema = injected_schema(tool);
  // A live instance is preferred to the metadata map and returned without validation. A null
  // instance, or one of another schema, is passed over and the map gets its turn.
  if (const auto* instances = objects ? objects->get_if<ToolConfigInstances>(TOOL_CONFIGS_KEY) : nullptr) {
    auto entry = instances->find(tool.name);
    if (entry != instances->end() && entry->second && entry->second->is_instance_of(*schema)) return entry->second;
  }
  const host::Json* section = metadata.if_contains(TOOL_CONFIGS_KEY);
  // A missing or malformed section is no error; the null result lets the caller try the flattened
  // form.
  if (section == nullptr || !section->is_object()) return nullptr;
  const host::Json* entry = section->get_object().if_contains(tool.name);
  if (entry == nullptr || !entry->is_object()) return nullptr;
  try {
    return schema->construct(entry->get_object());
  } catch (const std::exception& error) {
    // Logged and swallowed, so that a broken nested entry does not stop the search at the
    // flattened fields or the default.
    tool_config_injector_logger().debug("Failed to validate nested config for tool '" + tool.name + "': " + error.what());
    return nullptr;
  }
}

ToolConfigPtr _extract_flattened_config(const langchain_core::BaseTool& tool, const host::JsonObject& metadata) {
  const ConfigSchemaPtr schema_of_tool = injected_schema(tool);
  const ConfigSchema& schema = *schema_of_tool;
  const auto field_names = _get_config_field_names(schema);
  if (field_names.empty()) return nullptr;
  host::JsonObject flattened;
  // Only keys that name schema fields are copied, so unrelated metadata never reaches validation.
  for (const auto& name : field_names)
    if (const host::Json* value = metadata.if_contains(name)) flattened[name] = *value;
  if (flattened.empty()) {
    // A run without metadata stays silent. The message lists key names and leaves out their
    // values.
    if (!metadata.empty()) {
      std::vector<std::string> keys;
      for (const auto& entry : metadata) keys.emplace_back(entry.key());
      tool_config_injector_logger().debug("No valid config fields found in flattened metadata for tool '" + tool.name +
                     "'. Available metadata keys: " + quoted_list(keys, "[", "]") +
                     ", Expected config fields: " + quoted_list(field_names, "[", "]"));
    }
    return nullptr;
  }
  std::vector<std::string> missing;
  // This checks presence, not value: {"tenant_id": "t", "auth_key": null} passes here and is
  // judged by construct() below. With auth_key absent altogether, the warning names it and nothing
  // is built.
  for (const auto& name : _get_required_field_names(schema))
    if (!flattened.contains(name)) missing.push_back(name);
  if (!missing.empty()) {
    tool_config_injector_logger().warning("Missing required fields for flattened config in tool '" + tool.name +
                     "': " + quoted_list(missing, "{", "}"));
    return nullptr;
  }
  try {
    return schema.construct(flattened);
  } catch (const std::exception& error) {
    tool_config_injector_logger().debug("Failed to validate flattened config for tool '" + tool.name + "': " + error.what());
    return nullptr;
  }
}

ToolConfigPtr _extract_runtime_config(const langchain_core::BaseTool& tool,
                                      const langchain_core::RunnableConfig* config) {
  // Live objects alone are enough to go on, because an instance can travel without metadata. The
  // component check keeps the extractors from throwing for a tool that was never injected.
  if (config == nullptr || (config->data.empty() && config->objects.empty()) || !tool_config_support(tool))
    return nullptr;
  // A lasting empty object for the reference below to bind to when the run has no metadata.
  static const host::JsonObject no_metadata;
  const host::Json* entry = config->data.if_contains("metadata");
  // Metadata of the wrong kind ends the search here, before the live objects are consulted, and
  // leaves the default to apply.
  if (entry != nullptr && !entry->is_object()) return nullptr;
  const host::JsonObject& metadata = entry ? entry->get_object() : no_metadata;
  if (auto nested = _extract_nested_config(tool, metadata, &config->objects)) return nested;
  return _extract_flattened_config(tool, metadata);
}

}  // namespace tavren_agents::tools
