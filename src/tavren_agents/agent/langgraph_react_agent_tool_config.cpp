// The run configuration of one tool call: the effective per-tool metadata from five layers, the
// store and the call id, and the parent step id of the stream event that announced the call.
#include <string>

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"
#include "tavren_agents/agent/langgraph_react_agent_internal.hpp"
#include "tavren_agents/tools/tool_config_injector.hpp"

namespace tavren_agents::agent {

namespace lc = langchain_core;
namespace lg = ::langgraph;
using react_internal::react_logger;
using tools::TOOL_CONFIGS_KEY;

namespace {

// The copy is shallow: a key present in both maps gets the source's whole value, so nested maps
// are replaced and never merged. Keys only in the target stay.
void write_over(host::JsonObject& target, const host::JsonObject& source) {
  for (const auto& [key, value] : source) target.insert_or_assign(key, value);
}

host::Json key_names(const host::JsonObject& map) {
  host::JsonArray names;
  for (const auto& [key, value] : map) names.emplace_back(key);
  return host::Json(std::move(names));
}

}  // namespace

// Two keys that sanitise to the same name collapse into one entry, and the later in iteration
// order replaces the earlier whole.
host::JsonObject LangGraphReactAgent::_sanitize_tool_names_map(const host::JsonObject& tools_map) const {
  host::JsonObject out;
  for (const auto& [key, value] : tools_map) out.insert_or_assign(name_preprocessor.sanitize_tool_name(key), value);
  return out;
}

// Writes the three agent layers from weakest to strongest, so the order of the blocks is the
// precedence. A top-level value that is a map counts as a tool's own entry and is left out of the
// flat defaults, or every tool would receive it.
void LangGraphReactAgent::_apply_agent_defaults(host::JsonObject& effective_metadata, std::string_view tool_name) const {
  for (const auto& [key, value] : tool_configs)
    if (key != TOOL_CONFIGS_KEY && !value.is_object()) effective_metadata.insert_or_assign(key, value);
  // The direct entry is looked up by its raw key, so one written as "my search" does not match the
  // tool name "my_search". Only the nested section below is sanitised first.
  if (const host::Json* direct = tool_configs.if_contains(tool_name); direct && direct->is_object())
    write_over(effective_metadata, direct->get_object());
  if (const host::Json* nested = tool_configs.if_contains(TOOL_CONFIGS_KEY); nested && nested->is_object()) {
    const host::JsonObject sanitized = _sanitize_tool_names_map(nested->get_object());
    if (const host::Json* entry = sanitized.if_contains(tool_name); entry && entry->is_object())
      write_over(effective_metadata, entry->get_object());
  }
}

// Unlike the agent's flat defaults, map values are copied too, so a request's {"auth": {...}}
// reaches every tool. Only the per-tool section is held back.
void LangGraphReactAgent::_apply_global_metadata(host::JsonObject& effective_metadata, const host::Json* metadata) const {
  const host::JsonObject* request = metadata ? metadata->if_object() : nullptr;
  if (!request) return;
  for (const auto& [key, value] : *request)
    if (key != TOOL_CONFIGS_KEY) effective_metadata.insert_or_assign(key, value);
}

void LangGraphReactAgent::_apply_per_tool_metadata(host::JsonObject& effective_metadata, std::string_view tool_name,
                                                   const host::Json* metadata) const {
  const host::JsonObject* request = metadata ? metadata->if_object() : nullptr;
  if (!request) return;
  const host::Json* section = request->if_contains(TOOL_CONFIGS_KEY);
  if (!section) return;
  const host::JsonObject* per_tool = section->if_object();
  if (!per_tool) return;
  // The sanitised copy has to be a named local, because the entry pointer below points into it.
  const host::JsonObject sanitized = _sanitize_tool_names_map(*per_tool);
  if (const host::Json* entry = sanitized.if_contains(tool_name); entry && entry->is_object())
    write_over(effective_metadata, entry->get_object());
}

// Later layers overwrite earlier ones key by key. With max_results 10 in the direct entry, 20 in
// the nested one, 7 flat in the request and 1 in its per-tool section, the value goes 10, 20, 7, 1
// and ends as 1.
host::JsonObject LangGraphReactAgent::_resolve_tool_metadata(std::string_view tool_name, const host::Json* metadata) const {
  host::JsonObject effective;
  _apply_agent_defaults(effective, tool_name);
  const host::JsonObject* request = metadata ? metadata->if_object() : nullptr;
  // Request metadata that is absent, empty or not a map leaves the agent layers as the result.
  if (request && !request->empty()) {
    _apply_global_metadata(effective, metadata);
    _apply_per_tool_metadata(effective, tool_name, metadata);
  }
  return effective;
}

lc::RunnableConfig LangGraphReactAgent::_create_tool_config(const lc::RunnableConfig* base_config, const lg::State& state,
                                                            std::optional<std::string_view> tool_name) {
  lc::RunnableConfig config;
  if (base_config) config = *base_config;
  const host::Json* state_metadata = state.get("metadata");

  host::JsonObject effective;
  // Without a tool name no layering takes place: the state's metadata is taken as it stands,
  // per-tool section included, and the agent defaults are not applied.
  if (tool_name && !tool_name->empty()) {
    effective = _resolve_tool_metadata(*tool_name, state_metadata);
  } else if (const auto* map = state_metadata ? state_metadata->if_object() : nullptr) {
    effective = *map;
  }
  // Returning here keeps the base's metadata as it was, and does not add an empty metadata entry
  // to a configuration that had none.
  if (effective.empty()) return config;

  // The base's metadata goes in first, so its unrelated keys survive while the effective values
  // win on a clash.
  host::JsonObject metadata;
  if (const auto* base_metadata = base_config ? base_config->metadata() : nullptr) metadata = *base_metadata;
  write_over(metadata, effective);
  // Only the key names are logged; the values stay out of the log.
  if (react_logger().is_enabled_for(host::LogLevel::DEBUG))
    react_logger().debug("Agent '{}': Passing metadata to tool '{}': {}", name, tool_name.value_or(""),
                   host::py_repr(key_names(effective)));
  config.data.insert_or_assign("metadata", std::move(metadata));
  return config;
}

lc::RunnableConfig LangGraphReactAgent::_create_enhanced_tool_config(const lc::RunnableConfig* config,
                                                                     const lg::State& state, std::string_view tool_name,
                                                                     const host::Json& tool_call_id) {
  lc::RunnableConfig tool_config = _create_tool_config(config, state, tool_name);
  // The call id is set only together with the store, so a tool finds both keys or neither from
  // this step.
  if (ToolOutputManagerPtr manager = store_in_use(state)) {
    tool_config.objects.set_shared(TOOL_OUTPUT_MANAGER_KEY, std::move(manager));
    tool_config.data.insert_or_assign(CALL_ID_KEY, tool_call_id);
  }

  // Linking the call to its announcing step is best effort: a configuration without a thread
  // simply has no parent.
  try {
    // A null or empty configuration yields a freshly generated id, which matches no recorded
    // thread, so the call goes on without a parent. A missing key throws and ends in the handler
    // below, with the store keys already set.
    const std::string thread_id = _extract_thread_id_from_config(config);
    // The lock is held to the end of the block because the iterators and the parent id read
    // through them point into the shared map.
    const std::lock_guard maps_lock(_thread_maps_mutex);
    auto thread = _tool_parent_map_by_thread.find(thread_id);
    if (thread == _tool_parent_map_by_thread.end()) return tool_config;
    auto parent = thread->second.find(react_internal::text_form(tool_call_id));
    if (parent == thread->second.end() || parent->second.empty()) return tool_config;
    // The map is rebuilt from the caller's configurable entries, so the thread id stays beside the
    // parent id. The parent id is stored twice, at the top level and inside configurable.
    host::JsonObject configurable;
    if (const auto* base = config ? config->configurable() : nullptr) configurable = *base;
    configurable.insert_or_assign("parent_step_id", parent->second);
    tool_config.data.insert_or_assign("parent_step_id", parent->second);
    tool_config.data.insert_or_assign("configurable", std::move(configurable));
  } catch (const std::exception&) {
  }
  return tool_config;
}

// Only a null or empty configuration gets a new id, and a different one on each call. A
// configuration that has data but lacks the configurable map or the id key throws, so the mistake
// is not hidden behind a random thread.
std::string LangGraphReactAgent::_extract_thread_id_from_config(const lc::RunnableConfig* config) const {
  if (!config || config->data.empty()) {
    std::string fresh = host::uuid4();
    react_logger().warning("Agent '{}': No config provided, generated new thread_id: {}", name, fresh);
    return fresh;
  }
  const host::Json* configurable = config->data.if_contains("configurable");
  if (!configurable) throw host::KeyError("configurable");
  const host::JsonObject* map = configurable->if_object();
  if (!map) throw host::TypeError("'configurable' of the run configuration is not a map");
  const std::string_view key = _effective_thread_id_key();
  const host::Json* thread_id = map->if_contains(key);
  if (!thread_id) throw host::KeyError(std::string(key));
  // Ids that are not strings are turned into text, so a numeric 42 gives "42".
  return react_internal::text_form(*thread_id);
}

}  // namespace tavren_agents::agent
