// Task objects in the reply stream.
#include <fmt/format.h>

#include "host/timefmt.hpp"
#include "platform/a2a/helpers.hpp"
#include "tavren_agents/utils/a2a_connector.hpp"
#include "tavren_agents/utils/a2a_connector_internal.hpp"
#include "tavren_agents/utils/metadata_helper.hpp"

namespace tavren_agents::utils {

namespace {

// The entry of one of the task's own artifacts: which artifact it is and how many parts it has;
// its text is the chunk's content. A file artifact also carries its file, so that a task that
// answers only with files still delivers them.
host::JsonObject task_artifact_entry(const a2a::Artifact& artifact) {
  ArtifactInfo info;
  info.artifact_id = artifact.artifact_id;
  info.name = artifact.name;
  info.description = artifact.description;
  info.parts = static_cast<std::int64_t>(artifact.parts.size());
  if (!a2a::get_text_parts(artifact.parts).empty()) return info.to_json();
  for (const auto& part : artifact.parts) {
    const auto* f = std::get_if<a2a::FilePart>(&part);
    if (!f) continue;
    info.content_type = "file";
    info.mime_type = f->file.mime_type ? *f->file.mime_type : std::optional<std::string>("application/octet-stream");
    info.file_name = f->file.name ? *f->file.name : artifact.name;
    if (f->file.bytes && !f->file.bytes->empty()) {
      info.file_data = f->file.bytes;
      info.has_file_data = true;
    } else if (f->file.uri && !f->file.uri->empty()) {
      info.file_uri = f->file.uri;
      info.has_file_uri = true;
    }
    break;
  }
  return info.to_json();
}

}  // namespace

// Rejected is a terminal state of the protocol as well: a rejected task goes no further.
bool A2AConnector::_is_task_final_state(a2a::TaskState state) {
  return state == a2a::TaskState::completed || is_failure_state(state);
}

std::vector<std::string> A2AConnector::_extract_text_content(const a2a::Task& res_data) {
  std::vector<std::string> texts;
  if (res_data.artifacts)
    for (const auto& artifact : *res_data.artifacts)
      for (auto& t : a2a::get_text_parts(artifact.parts)) texts.push_back(std::move(t));
  if (texts.empty() && res_data.status.message) texts = a2a::get_text_parts(res_data.status.message->parts);
  return texts;
}

host::JsonArray A2AConnector::_convert_and_merge_task_artifacts(const a2a::Task& res_data,
                                                                const std::vector<host::JsonObject>& collected_artifacts) {
  host::JsonArray merged;
  for (const auto& entry : collected_artifacts) merged.emplace_back(entry);
  if (!res_data.artifacts) return merged;
  for (const auto& artifact : *res_data.artifacts) {
    host::JsonObject entry = task_artifact_entry(artifact);
    bool known = false;
    for (const auto& m : merged) known = known || m.as_object().at("artifact_id") == entry.at("artifact_id");
    if (!known) merged.emplace_back(std::move(entry));
  }
  return merged;
}

std::optional<host::JsonObject> A2AConnector::_process_task_object(
    const a2a::Task& res_data, const std::vector<host::JsonObject>& collected_artifacts) {
  std::vector<std::string> texts = _extract_text_content(res_data);
  bool has_artifacts = res_data.artifacts && !res_data.artifacts->empty();
  bool failure = is_failure_state(res_data.status.state);
  std::string content = join_texts(texts, "\n");
  if (texts.empty()) {
    // Without any text a task still matters when it brings artifacts (a file is an answer too)
    // or ends in failure, which reads as one ("status" "error") rather than as the agent's answer.
    if (failure) {
      content = fmt::format("Task {}", a2a::to_string(res_data.status.state));
    } else if (!has_artifacts) {
      return std::nullopt;
    }
  }
  return _create_task_response(res_data, content, _convert_and_merge_task_artifacts(res_data, collected_artifacts),
                               _is_task_final_state(res_data.status.state));
}

host::JsonObject A2AConnector::_create_task_response(const a2a::Task& res_data, const std::string& content,
                                                     host::JsonArray all_artifacts, bool is_final) {
  host::JsonObject chunk{{"status", is_failure_state(res_data.status.state) ? "error" : "success"},
                         {"task_state", a2a::to_string(res_data.status.state)},
                         {"content", content},
                         {"task_id", res_data.id},
                         {"context_id", res_data.context_id},
                         {"artifacts", std::move(all_artifacts)},
                         {"final", is_final},
                         {"timestamp", host::iso8601_utc(host::now_seconds())}};
  chunk["metadata"] = create_metadata(content, Status::RUNNING, is_final);
  return chunk;
}

}  // namespace tavren_agents::utils
