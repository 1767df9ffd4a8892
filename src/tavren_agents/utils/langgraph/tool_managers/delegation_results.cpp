// A sub-agent's answer as the delegation tool's answer: text, or a graph command with extras.
#include <fmt/format.h>

#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "platform/langgraph/command.hpp"
#include "tavren_agents/utils/artifact_helpers.hpp"
#include "tavren_agents/utils/logger_manager.hpp"
#include "tavren_agents/utils/metadata_vocabulary.hpp"
#include "tavren_agents/utils/reference_helper.hpp"
#include "tavren_agents/utils/token_usage_helper.hpp"
// After the helpers above, whose `langgraph::` must still mean the graph library.
#include "tavren_agents/utils/langgraph/tool_managers/delegation_tool_manager.hpp"

namespace tavren_agents::utils::langgraph::tool_managers {

namespace {

host::Logger& delegation_results_logger() {
  static host::Logger& instance =
      LoggerManager::instance().get_logger("tavren_agents.utils.langgraph.tool_managers.delegation_tool_manager");
  return instance;
}

host::Json entry_or(const host::JsonObject& record, std::string_view key, host::Json fallback) {
  const host::Json* value = record.if_contains(key);
  return value ? *value : std::move(fallback);
}

bool is_internal_key(std::string_view key) {
  for (std::string_view prefix : METADATA_INTERNAL_PREFIXES)
    if (key.starts_with(prefix)) return true;
  for (std::string_view internal : METADATA_INTERNAL_KEYS)
    if (key == internal) return true;
  return false;
}

}  // namespace

host::JsonObject DelegationToolManager::_format_final_chunk_sub_agent_output(const host::Json& final_result) {
  host::JsonObject record{{"output", ""},
                          {"full_final_state",
                           {{"artifacts", host::JsonArray{}},
                            {"references", host::JsonArray{}},
                            {"metadata", host::JsonObject{}},
                            {"total_usage", host::JsonObject{}}}}};
  const auto* event = final_result.if_object();
  if (!event) {
    record["output"] = host::py_str(final_result);
    return record;
  }
  const host::Json* content = event->if_contains("content");
  record["output"] = content ? *content : host::Json(host::py_str(final_result));
  record["full_final_state"] = host::JsonObject{
      {"artifacts", entry_or(*event, "artifacts", host::JsonArray{})},
      {"references", entry_or(*event, "references", host::JsonArray{})},
      {"metadata", entry_or(*event, "metadata", host::JsonObject{})},
      {"total_usage", entry_or(*event, "total_usage", host::JsonObject{})},
  };
  try {
    const host::Json metadata = entry_or(*event, "metadata", nullptr);
    if (host::truthy(metadata)) {
      const auto* map = metadata.if_object();
      if (!map) throw host::TypeError("final event metadata must be a map");
      if (const host::Json* step_id = map->if_contains("step_id"); step_id && host::truthy(*step_id))
        record["metadata"] = host::JsonObject{{"previous_step_ids", host::JsonArray{*step_id}}};
    }
  } catch (const std::exception&) {
    record["metadata"] = host::JsonObject{};
  }
  return record;
}

// The keys of a JSON object are always text, so no key can fail the prefix test.
host::JsonObject DelegationToolManager::_filter_metadata(const host::JsonObject& metadata) {
  host::JsonObject kept;
  for (const auto& entry : metadata)
    if (!is_internal_key(entry.key())) kept.emplace(entry.key(), entry.value());
  return kept;
}

host::Json DelegationToolManager::_extract_metadata_from_agent_response(const host::Json& result) {
  const auto* record = result.if_object();
  if (!record) return nullptr;
  const host::Json state = entry_or(*record, "full_final_state", host::JsonObject{});
  if (!state.is_object()) return nullptr;
  const host::Json* metadata = state.get_object().if_contains("metadata");
  if (!metadata || !metadata->is_object()) return nullptr;
  const host::JsonObject& source = metadata->get_object();
  host::JsonObject filtered = _filter_metadata(source);
  if (const host::Json* previous = source.if_contains("previous_step_ids");
      previous && previous->is_array() && !previous->get_array().empty())
    filtered["previous_step_ids"] = previous->get_array();
  if (const host::Json* step_id = source.if_contains("step_id"); step_id && host::truthy(*step_id))
    filtered["step_id"] = *step_id;
  return filtered;
}

bool DelegationToolManager::_has_response_extras(const host::JsonArray& artifacts, const host::Json& metadata_update,
                                                 const host::Json& token_usage, const host::Json& references) {
  return !artifacts.empty() || host::truthy(metadata_update) || host::truthy(token_usage) || host::truthy(references);
}

host::JsonObject DelegationToolManager::_build_response_update_dict(std::string_view agent_name,
                                                                    std::string_view text_response,
                                                                    const host::JsonArray& artifacts,
                                                                    const host::Json& metadata_update,
                                                                    const host::Json& token_usage,
                                                                    const host::Json& references) {
  host::JsonObject update;
  update[RESULT_KEY] = fmt::format("[{}] {}", agent_name, text_response);
  if (!artifacts.empty()) update[ARTIFACTS_KEY] = artifacts;
  if (host::truthy(metadata_update)) update[METADATA_KEY] = metadata_update;
  if (host::truthy(token_usage)) update[USAGE_METADATA_KEY] = token_usage;
  if (host::truthy(references)) update[MetadataFieldKeys::REFERENCES] = references;
  return update;
}

langchain_core::ToolOutput DelegationToolManager::_handle_delegation_response_with_extras(std::string_view agent_name,
                                                                                          const host::Json& result) {
  try {
    auto [text_response, artifacts] = extract_artifacts_from_agent_response(result);
    const host::Json metadata_update = _extract_metadata_from_agent_response(result);
    const host::Json token_usage = extract_token_usage_from_agent_response(result);
    const host::Json references = extract_references_from_agent_response(result);
    if (!artifacts.empty())
      delegation_results_logger().info("DelegationToolManager: Agent '{}' responded with {} artifacts", agent_name, artifacts.size());
    if (host::truthy(metadata_update))
      delegation_results_logger().info("DelegationToolManager: Agent '{}' responded with metadata updates: {}", agent_name,
                    host::py_str(metadata_update));
    if (host::truthy(token_usage))
      delegation_results_logger().info("DelegationToolManager: Agent '{}' responded with token usage: {}", agent_name,
                    host::py_str(token_usage));
    if (host::truthy(references))
      delegation_results_logger().info("DelegationToolManager: Agent '{}' responded with {} references", agent_name,
                    references.get_array().size());
    if (!_has_response_extras(artifacts, metadata_update, token_usage, references))
      return langchain_core::ToolOutput(fmt::format("[{}] {}", agent_name, text_response));
    ::langgraph::Command command{
        _build_response_update_dict(agent_name, text_response, artifacts, metadata_update, token_usage, references)};
    host::Json json_form = command.to_json();
    return langchain_core::ToolOutput::of_object(std::move(command), std::move(json_form));
  } catch (const std::exception& error) {
    delegation_results_logger().warning("DelegationToolManager: Error formatting delegation response from '{}': {}", agent_name,
                     error.what());
    return langchain_core::ToolOutput(host::py_str(result));
  }
}

std::string DelegationToolManager::_handle_delegation_error(std::string_view agent_name, std::exception_ptr error) {
  const std::string text = host::describe(error);
  std::string answer = fmt::format("Error calling agent {}: {}", agent_name, text);
  delegation_results_logger().error(host::LogOptions{.exc_info = error},
                                    "DelegationToolManager: Error delegating to '{}': {}", agent_name, text);
  return answer;
}

std::string DelegationToolManager::_handle_delegation_response(std::string_view agent_name, const host::Json& result) {
  try {
    const auto* record = result.if_object();
    if (!record) return host::py_str(result);
    const host::Json* output = record->if_contains(OUTPUT_KEY);
    const host::Json response =
        output ? *output : host::Json(fmt::format("No '{}' key found in response from agent {}.", OUTPUT_KEY, agent_name));
    std::string text = host::py_str(response);
    delegation_results_logger().info("DelegationToolManager: Agent '{}' responded: {}", agent_name, text);
    return text;
  } catch (const std::exception& error) {
    delegation_results_logger().warning("DelegationToolManager: Error formatting delegation response from '{}': {}", agent_name,
                     error.what());
    return host::py_str(result);
  }
}

}  // namespace tavren_agents::utils::langgraph::tool_managers
