// What tools return to hand artifacts back to the agent: graph commands whose update carries
// "result", "artifacts" and, when given, "metadata"; the older {"result", "artifacts"} responses
// (deprecated since 0.5.0); and the helpers of delegation. Bad input raises (host::ValueError,
// host::TypeError or the Artifact record's host::ValidationError); nothing is logged.
#pragma once

#include "host/json.hpp"
#include "platform/langgraph/command.hpp"
#include "tavren_agents/a2a/types.hpp"
#include "tavren_agents/utils/artifact_handler.hpp"

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavren_agents::utils {

// An item of create_multiple_artifacts_command: an Artifact, or a JSON value that must be an
// artifact record.
using ArtifactItem = std::variant<tavren_agents::a2a::Artifact, host::Json>;

// `metadata_update` is added as "metadata" only when it is an object with at least one entry.
::langgraph::Command create_artifact_command(std::string_view result, const ArtifactData& artifact_data,
                                           std::string_view artifact_name, std::string_view artifact_description = "",
                                           std::optional<std::string_view> mime_type = std::nullopt,
                                           const host::Json& metadata_update = nullptr);
::langgraph::Command create_multiple_artifacts_command(std::string_view result, const std::vector<ArtifactItem>& artifacts = {},
                                                     const host::Json& metadata_update = nullptr);
// The same with the artifacts as JSON: null or an empty list fails like an empty vector.
::langgraph::Command create_multiple_artifacts_command(std::string_view result, const host::Json& artifacts,
                                                     const host::Json& metadata_update = nullptr);

// The deprecated builders of the older map form; each warning names `where`, the call of it.
// Deprecated: use create_artifact_command(...) which returns a Command update.
host::JsonObject create_artifact_response(std::string_view result, const ArtifactData& artifact_data,
                                          std::string_view artifact_name, std::string_view artifact_description = "",
                                          std::optional<std::string_view> mime_type = std::nullopt,
                                          std::source_location where = std::source_location::current());
// Deprecated: use create_artifact_command(...) which handles text and binary.
host::JsonObject create_text_artifact_response(std::string_view result, const std::string& artifact_text,
                                               std::string_view artifact_name, std::string_view artifact_description = "",
                                               std::optional<std::string_view> mime_type = std::nullopt,
                                               std::source_location where = std::source_location::current());
// Deprecated: use create_artifact_command(...) and compose updates instead of dict responses.
host::JsonObject create_multiple_artifacts_response(std::string_view result, host::Json artifacts,
                                                    std::source_location where = std::source_location::current());

// "Error: " followed by the message.
std::string create_error_response(std::string_view error_message);

// (answer text, artifacts) of a delegated agent's result: its "output" (or the whole record's
// text form) and the "artifacts" list of its "full_final_state" (empty when absent or not a list).
// host::TypeError when "full_final_state" is present but not a map.
std::pair<std::string, host::JsonArray> extract_artifacts_from_agent_response(const host::Json& result);
// {"result": "[agent] result" (or the result alone), "artifacts" only when there are some}.
::langgraph::Command create_delegation_response_with_artifacts(std::string_view result, const host::JsonArray& artifacts,
                                                             std::string_view agent_name = "");

}  // namespace tavren_agents::utils
