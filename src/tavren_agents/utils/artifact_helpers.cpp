/*
 * Shapes artifacts into updates of the form {"result", "artifacts"}, mostly wrapped in a langgraph
 * Command, and reads them back out of an agent's response. Raw data goes through the shared
 * handler, while ready-made artifacts are converted one by one through the Artifact record. The
 * deprecated functions return the plain update instead of a Command. Metadata is merged last, and
 * an update has that key only when there is something to put in it.
 */
#include "tavren_agents/utils/artifact_helpers.hpp"

#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "host/warnings.hpp"

namespace tavren_agents::utils {
namespace {

// {"result", "artifacts": [the one payload]} from raw data through the shared handler.
host::JsonObject single_artifact_update(std::string_view result, const ArtifactData& data, std::string_view name,
                                        std::string_view description, std::optional<std::string_view> mime_type) {
  // De-duplication is off, so each caller gets its own result text and description back, and the
  // shared handler's cache does not grow with these calls.
  auto response = _default_handler().create_artifact(result, data, name, description, mime_type, false);
  return host::JsonObject{{"result", std::move(response.at("result"))},
                          {"artifacts", host::JsonArray{std::move(response.at("artifact"))}}};
}

void add_metadata_update(host::JsonObject& update, const host::Json& metadata_update) {
  // Null, an empty object and any value that is not an object leave the update without a
  // "metadata" key.
  if (const auto* map = metadata_update.if_object(); map && !map->empty()) update["metadata"] = *map;
}

// An Artifact is serialised as it is, while a JSON object goes through the record and back, so its
// fields are checked and the output has the record's form.
host::JsonObject payload_of(const ArtifactItem& item) {
  if (const auto* artifact = std::get_if<a2a::Artifact>(&item)) return artifact->to_json();
  const auto& json = std::get<host::Json>(item);
  if (!json.is_object()) throw host::TypeError("artifacts items must be Artifact or dict");
  try {
    return a2a::Artifact::from_json(json).to_json();
  } catch (const host::ValidationError& error) {
    // The caller sees a ValueError that carries the validation message. std::current_exception()
    // has to be called inside this handler, because outside it there would be no original error to
    // attach.
    throw host::ValueError(std::string("Invalid artifact dict: ") + error.what(), std::current_exception());
  }
}

}  // namespace

langgraph::Command create_artifact_command(std::string_view result, const ArtifactData& artifact_data,
                                           std::string_view artifact_name, std::string_view artifact_description,
                                           std::optional<std::string_view> mime_type, const host::Json& metadata_update) {
  auto update = single_artifact_update(result, artifact_data, artifact_name, artifact_description, mime_type);
  add_metadata_update(update, metadata_update);
  return langgraph::Command{std::move(update)};
}

langgraph::Command create_multiple_artifacts_command(std::string_view result, const std::vector<ArtifactItem>& artifacts,
                                                     const host::Json& metadata_update) {
  // Tested before any conversion, so an empty list raises this error rather than giving a command
  // with no artifacts.
  if (artifacts.empty()) throw host::ValueError("At least one of 'artifacts' must be provided and non-empty");
  host::JsonArray payloads;
  payloads.reserve(artifacts.size());
  // An item that fails to convert throws out of the whole call, so no command with part of the
  // list is returned.
  for (const auto& item : artifacts) payloads.push_back(payload_of(item));
  host::JsonObject update{{"result", result}, {"artifacts", std::move(payloads)}};
  add_metadata_update(update, metadata_update);
  return langgraph::Command{std::move(update)};
}

langgraph::Command create_multiple_artifacts_command(std::string_view result, const host::Json& artifacts,
                                                     const host::Json& metadata_update) {
  std::vector<ArtifactItem> items;
  if (const auto* list = artifacts.if_array()) {
    // Each element is wrapped as it stands; its type and fields are checked later, in payload_of.
    items.assign(list->begin(), list->end());
  } else if (!artifacts.is_null()) {
    throw host::TypeError("artifacts items must be Artifact or dict");
  }
  // Passing the vector selects the other overload. Null leaves it empty, so null and an empty
  // array both end in that overload's ValueError, whereas a string or number has already raised
  // the TypeError above.
  return create_multiple_artifacts_command(result, items, metadata_update);
}

host::JsonObject create_artifact_response(std::string_view result, const ArtifactData& artifact_data,
                                          std::string_view artifact_name, std::string_view artifact_description,
                                          std::optional<std::string_view> mime_type, std::source_location where) {
  host::warn_deprecated_call("create_artifact_response", ARTIFACT_DEPRECATION_VERSION,
                             "Use create_artifact_command(...) which returns a Command update.", where);
  return single_artifact_update(result, artifact_data, artifact_name, artifact_description, mime_type);
}

host::JsonObject create_text_artifact_response(std::string_view result, const std::string& artifact_text,
                                               std::string_view artifact_name, std::string_view artifact_description,
                                               std::optional<std::string_view> mime_type,
                                               std::source_location where) {
  host::warn_deprecated_call("create_text_artifact_response", ARTIFACT_DEPRECATION_VERSION,
                             "Use create_artifact_command(...) which handles text and binary.", where);
  return single_artifact_update(result, ArtifactData(artifact_text), artifact_name, artifact_description, mime_type);
}

host::JsonObject create_multiple_artifacts_response(std::string_view result, host::Json artifacts,
                                                    std::source_location where) {
  host::warn_deprecated_call("create_multiple_artifacts_response", ARTIFACT_DEPRECATION_VERSION,
                             "Use create_artifact_command(...) and compose updates instead of dict responses.", where);
  // The artifacts value is placed in the response as given, without the per-item conversion that
  // the Command builders do.
  return host::JsonObject{{"result", result}, {"artifacts", std::move(artifacts)}};
}

std::string create_error_response(std::string_view error_message) {
  return _default_handler().create_error_response(error_message);
}

std::pair<std::string, host::JsonArray> extract_artifacts_from_agent_response(const host::Json& result) {
  const auto* record = result.if_object();
  // A response that is not an object becomes the answer in its string form, with no artifacts.
  if (!record) return {host::py_str(result), {}};
  const auto* output = record->if_contains("output");
  // Without an "output" key, the string form of the whole record serves as the answer.
  std::string answer = host::py_str(output ? *output : result);
  host::JsonArray artifacts;
  if (const auto* state = record->if_contains("full_final_state")) {
    const auto* state_map = state->if_object();
    // A missing state just means no artifacts, but a state that is present and not a map is an
    // error, even when it is null. Inside the map the rule is looser: an "artifacts" value that is
    // not an array is ignored.
    if (!state_map) throw host::TypeError("the agent response's 'full_final_state' must be a map");
    if (const auto* found = state_map->if_contains("artifacts"); found && found->is_array())
      artifacts = found->get_array();
  }
  return {std::move(answer), std::move(artifacts)};
}

langgraph::Command create_delegation_response_with_artifacts(std::string_view result, const host::JsonArray& artifacts,
                                                             std::string_view agent_name) {
  // For the agent "billing" and the result "done" the text is "[billing] done"; with an empty
  // agent name it stays "done".
  std::string text = agent_name.empty() ? std::string(result) : "[" + std::string(agent_name) + "] " + std::string(result);
  host::JsonObject update{{"result", std::move(text)}};
  // An empty list leaves the key out altogether, so a reader of this update must not assume that
  // "artifacts" is there.
  if (!artifacts.empty()) update["artifacts"] = artifacts;
  return langgraph::Command{std::move(update)};
}

}  // namespace tavren_agents::utils
