// Step ids of forwarded sub-agent events and their links to the parent's steps.
#include <fmt/format.h>

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "host/unicode.hpp"
#include "tavren_agents/utils/langgraph/tool_managers/delegation_agent_access.hpp"
#include "tavren_agents/utils/langgraph/tool_managers/delegation_tool_manager.hpp"
#include "tavren_agents/utils/logger_manager.hpp"
#include "tavren_agents/utils/step_counter.hpp"

namespace tavren_agents::utils::langgraph::tool_managers {

namespace {

host::Logger& delegation_step_ids_logger() {
  static host::Logger& instance =
      LoggerManager::instance().get_logger("tavren_agents.utils.langgraph.tool_managers.delegation_tool_manager");
  return instance;
}

constexpr std::string_view kDelegationToolPrefix = "delegate_to_";
constexpr std::string_view kAgentSuffix = "Agent";

std::string numbered(std::string_view head, std::int64_t counter) { return fmt::format("{}{:03d}", head, counter); }

// The call's or result's "name", "unknown" when the entry is absent.
const host::Json& name_of(const host::Json& item) {
  static const host::Json unknown("unknown");
  const auto* record = item.if_object();
  if (!record) throw host::TypeError("tool information must be a map");
  const host::Json* name = record->if_contains("name");
  return name ? *name : unknown;
}

bool is_empty_info(const host::Json& tool_info) {
  return tool_info.is_null() || (tool_info.is_object() && tool_info.get_object().empty());
}

}  // namespace

std::string DelegationToolManager::_extract_delegation_tool_name_prefix(const host::Json& tool_name) {
  if (!tool_name.is_string()) throw host::TypeError("tool name must be a string");
  std::string_view name = tool_name.get_string();
  if (!name.starts_with(kDelegationToolPrefix)) return std::string(host::utf8_prefix(name, 4));
  std::string_view rest = name.substr(kDelegationToolPrefix.size());
  if (rest.ends_with(kAgentSuffix)) rest.remove_suffix(kAgentSuffix.size());
  const std::string lowered = host::to_lower(rest);
  return std::string(host::utf8_prefix(lowered, 4));
}

std::string DelegationToolManager::_generate_delegation_tool_call_step_id(const host::Json& tool_info,
                                                                          std::int64_t counter) {
  if (is_empty_info(tool_info)) return numbered("delegate_call_", counter);
  const auto* info = tool_info.if_object();
  if (!info) throw host::TypeError("tool information must be a map");
  const host::Json* calls_entry = info->if_contains("tool_calls");
  if (!calls_entry || calls_entry->is_null() ||
      (calls_entry->is_array() && calls_entry->get_array().empty()))
    return numbered("delegate_call_", counter);
  const auto* calls = calls_entry->if_array();
  if (!calls) throw host::TypeError("tool_calls must be a list");
  if (calls->size() == 1)
    return numbered(_extract_delegation_tool_name_prefix(name_of(calls->front())) + "_call_", counter);
  std::string combined;
  for (const auto& call : *calls) combined += _extract_delegation_tool_name_prefix(name_of(call));
  return numbered(std::string(host::utf8_prefix(combined, 6)) + "_parent_", counter);
}

std::string DelegationToolManager::_generate_delegation_tool_result_step_id(const host::Json& tool_info,
                                                                            std::int64_t counter) {
  if (is_empty_info(tool_info)) return numbered("delegate_done_", counter);
  return numbered(_extract_delegation_tool_name_prefix(name_of(tool_info)) + "_done_", counter);
}

std::string DelegationToolManager::_generate_delegation_step_id(types::A2AStreamEventType event_type,
                                                                std::string_view /*agent_name*/,
                                                                const host::Json& tool_info) noexcept {
  try {
    const std::int64_t number = get_next_step_number();
    switch (event_type) {
      case types::A2AStreamEventType::TOOL_CALL:
        return _generate_delegation_tool_call_step_id(tool_info, number);
      case types::A2AStreamEventType::TOOL_RESULT:
        return _generate_delegation_tool_result_step_id(tool_info, number);
      default:
        return numbered(fmt::format("delegate_{}_", types::to_string(event_type)), number);
    }
  } catch (const std::exception&) {
  }
  try {
    return "delegate_" + host::uuid4_hex().substr(0, 8);
  } catch (...) {
    return "delegate_00000000";
  }
}

void DelegationToolManager::_setup_agent_linkage(host::JsonObject& metadata, const std::string& agent_name,
                                                 const host::Json& tool_info) {
  const host::Json parent = _get_parent_step_id(tool_info);
  host::JsonArray previous;
  if (host::truthy(parent)) previous.push_back(parent);
  metadata["previous_step_ids"] = std::move(previous);

  std::shared_ptr<host::JsonObject> starts = _DELEGATION_SUB_START_STEP_CVAR.get();
  if (!starts || starts->empty()) starts = std::make_shared<host::JsonObject>();
  (*starts)[agent_name] = metadata.at("step_id");
  (void)_DELEGATION_SUB_START_STEP_CVAR.set(std::move(starts));
}

host::Json DelegationToolManager::_get_parent_step_id(const host::Json& tool_info) const {
  host::Json parent = nullptr;
  if (const auto value = _DELEGATION_PARENT_STEP_ID_CVAR.get()) parent = host::Json(*value);
  if (!host::truthy(parent) && _can_lookup_parent_step()) parent = _lookup_parent_step_from_agent(tool_info);
  return parent;
}

bool DelegationToolManager::_can_lookup_parent_step() const {
  return parent_agent != nullptr && detail::has_tool_parent_map(*parent_agent);
}

host::Json DelegationToolManager::_lookup_parent_step_from_agent(const host::Json& tool_info) const noexcept {
  try {
    const std::optional<std::string> thread_id = detail::current_thread_id();
    if (!thread_id || thread_id->empty()) return nullptr;
    host::Json call_id = nullptr;
    if (host::truthy(tool_info)) {
      const auto* info = tool_info.if_object();
      if (!info) throw host::TypeError("tool information must be a map");
      if (const host::Json* id = info->if_contains("id")) call_id = *id;
    }
    if (!host::truthy(call_id)) return nullptr;
    std::optional<std::string> step = detail::parent_step_for_call(*parent_agent, *thread_id, host::py_str(call_id));
    return step ? host::Json(*step) : host::Json(nullptr);
  } catch (const std::exception& error) {
    try {
      delegation_step_ids_logger().debug("Failed to look up parent step ID from parent agent: {}", error.what());
    } catch (...) {
    }
  }
  return nullptr;
}

}  // namespace tavren_agents::utils::langgraph::tool_managers
