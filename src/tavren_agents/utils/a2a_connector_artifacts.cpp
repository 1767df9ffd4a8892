// Artifact updates: the artifact record of one event, de-duplication and collection, the chunk.
#include <fmt/format.h>

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "platform/a2a/helpers.hpp"
#include "tavren_agents/utils/a2a_connector.hpp"
#include "tavren_agents/utils/a2a_connector_internal.hpp"
#include "tavren_agents/utils/metadata_helper.hpp"

namespace tavren_agents::utils {

namespace {

// Turns an artifact update event into one response chunk, or into nothing when there is nothing to
// deliver. _handle_artifact_update_event flattens the event's parts into a text or file record,
// lets _process_artifact_collection store it and decide whether it goes out, then wraps content,
// state, artifact list and metadata into the chunk. The caller's ArtifactTracker is the state
// shared between events, and collection has to run before the artifact list is built, because that
// list is read from the tracker. An artifact with the name below is the answer itself: it is
// neither collected nor de-duplicated, and its last chunk carries everything collected so far.
constexpr std::string_view kFinalResponse = "final_response";

// An absent key and a null both give nullopt, so callers cannot tell them apart; any other value
// is read as a string.
std::optional<std::string> text_at(const host::JsonObject& record, std::string_view key) {
  const host::Json* v = host::find(record, key);
  if (!v || v->is_null()) return std::nullopt;
  return std::string(v->as_string());
}

// A null reads as None in the generated text, so a file with no name at all gives "File artifact:
// None (no content available)".
std::string shown(const host::Json& value) { return value.is_null() ? "None" : host::py_str(value); }

}  // namespace

host::JsonObject ArtifactInfo::to_json() const {
  // An unset field becomes an explicit null instead of a missing key, so the at("artifact_id")
  // lookups on collected entries find their key.
  auto opt = [](const std::optional<std::string>& v) { return v ? host::Json(*v) : host::Json(nullptr); };
  return host::JsonObject{{"artifact_id", opt(artifact_id)},
                          {"name", opt(name)},
                          {"content_type", opt(content_type)},
                          {"mime_type", opt(mime_type)},
                          {"file_name", opt(file_name)},
                          {"has_file_data", has_file_data},
                          {"has_file_uri", has_file_uri},
                          {"file_data", opt(file_data)},
                          {"file_uri", opt(file_uri)},
                          {"description", opt(description)},
                          {"parts", parts ? host::Json(*parts) : host::Json(nullptr)}};
}

// Type errors are gathered over all fields and thrown together at the end; only a value that is
// not an object fails at once, since it has no fields to check.
ArtifactInfo ArtifactInfo::from_json(const host::Json& value) {
  std::vector<std::string> errors;
  ArtifactInfo info;
  const host::JsonObject* object = value.if_object();
  if (!object) throw host::ValidationError("1 validation error for ArtifactInfo\nvalue: must be a mapping");
  // An absent key and a null both leave the field unset; neither is an error.
  auto text = [&](std::string_view key, std::optional<std::string>& out) {
    const host::Json* v = host::find(*object, key);
    if (!v || v->is_null()) return;
    if (v->is_string()) {
      out = std::string(v->as_string());
    } else {
      errors.push_back(fmt::format("{}: must be a string or null", key));
    }
  };
  // Stricter than the text fields: an absent key keeps the default false, but a null is reported,
  // because it is not a boolean.
  auto flag = [&](std::string_view key, bool& out) {
    const host::Json* v = host::find(*object, key);
    if (!v) return;
    if (v->is_bool()) {
      out = v->as_bool();
    } else {
      errors.push_back(fmt::format("{}: must be a boolean", key));
    }
  };
  text("artifact_id", info.artifact_id);
  text("name", info.name);
  text("content_type", info.content_type);
  text("mime_type", info.mime_type);
  text("file_name", info.file_name);
  flag("has_file_data", info.has_file_data);
  flag("has_file_uri", info.has_file_uri);
  text("file_data", info.file_data);
  text("file_uri", info.file_uri);
  text("description", info.description);
  if (const host::Json* v = host::find(*object, "parts"); v && !v->is_null()) {
    if (v->is_int64()) {
      info.parts = v->as_int64();
    } else {
      errors.push_back("parts: must be an integer or null");
    }
  }
  if (!errors.empty()) {
    // Two bad fields give "2 validation errors for ArtifactInfo" followed by one line for each
    // field.
    std::string message = fmt::format("{} validation error{} for ArtifactInfo", errors.size(), errors.size() == 1 ? "" : "s");
    for (const auto& e : errors) message += "\n" + e;
    throw host::ValidationError(message);
  }
  return info;
}

std::optional<host::JsonObject> A2AConnector::_handle_artifact_update(const a2a::TaskArtifactUpdateEvent& event) {
  // An event without parts yields no record, so it leaves the tracker untouched and produces no
  // chunk.
  if (event.artifact.parts.empty()) return std::nullopt;
  host::JsonObject record = _create_base_artifact_response(event);
  std::vector<std::string> texts = a2a::get_text_parts(event.artifact.parts);
  // Text wins over files: an artifact with both kinds of part becomes a text record and its file
  // part is not looked at. The helper returns a reference to the local record, so the move avoids
  // copying it into the result.
  if (!texts.empty()) return std::move(_create_text_artifact_response(record, texts));
  return _create_file_artifact_response(event, std::move(record));
}

host::JsonObject A2AConnector::_create_base_artifact_response(const a2a::TaskArtifactUpdateEvent& event) {
  return host::JsonObject{{"artifact_id", event.artifact.artifact_id}, {"artifact_name", optional_text(event.artifact.name)}};
}

host::JsonObject& A2AConnector::_create_text_artifact_response(host::JsonObject& artifact_response,
                                                               const std::vector<std::string>& texts) {
  artifact_response["content_type"] = "text";
  // Several text parts become one string, one after the other: "a" and "b" give "a\nb".
  artifact_response["content"] = join_texts(texts, "\n");
  return artifact_response;
}

std::optional<host::JsonObject> A2AConnector::_create_file_artifact_response(const a2a::TaskArtifactUpdateEvent& event,
                                                                             host::JsonObject artifact_response) {
  const a2a::FileContent* file = nullptr;
  // Only the first file part is used; later ones do not reach the record.
  for (const auto& part : event.artifact.parts) {
    if (const auto* f = std::get_if<a2a::FilePart>(&part)) {
      file = &f->file;
      break;
    }
  }
  if (!file) return std::nullopt;
  artifact_response["content_type"] = "file";
  artifact_response["mime_type"] = file->mime_type ? optional_text(*file->mime_type) : host::Json("application/octet-stream");
  // The artifact's own name stands in for a file without one; if that is missing too, the value is
  // null.
  artifact_response["file_name"] = file->name ? optional_text(*file->name) : optional_text(event.artifact.name);
  // Has to follow the file_name assignment, because the description it writes to "content" quotes
  // that name.
  _extract_file_content(*file, artifact_response);
  return artifact_response;
}

void A2AConnector::_extract_file_content(const a2a::FileContent& file_info, host::JsonObject& artifact_response) {
  const std::string name = shown(artifact_response["file_name"]);
  // Inline bytes take precedence over a URI, and an empty string counts as absent in both. The
  // size shown is the length of the base64 text, not of the decoded file: the three bytes "abc"
  // arrive as "YWJj" and are shown as 4.
  if (file_info.bytes && !file_info.bytes->empty()) {
    artifact_response["file_data"] = *file_info.bytes;
    artifact_response["content"] = fmt::format("File artifact: {} ({} bytes base64 data)", name, file_info.bytes->size());
  } else if (file_info.uri && !file_info.uri->empty()) {
    artifact_response["file_uri"] = *file_info.uri;
    artifact_response["content"] = fmt::format("File artifact: {} (URI: {})", name, *file_info.uri);
  } else {
    // Neither "file_data" nor "file_uri" is added here, so both has_file flags of the collected
    // entry stay false.
    artifact_response["content"] = fmt::format("File artifact: {} (no content available)", name);
  }
}

std::string A2AConnector::_create_artifact_hash(const host::JsonObject& artifact_response) {
  // What a whole chunk delivers: the artifact it belongs to and what it holds.
  auto field = [&artifact_response](std::string_view key) {
    // The repr puts quotes around strings, so a field holding the text "None" hashes differently
    // from a missing or null one.
    const host::Json* v = host::find(artifact_response, key);
    return v && !v->is_null() ? host::py_repr(*v) : std::string("None");
  };
  // The file name has no field of its own here, but for a file record it still counts, since
  // "content" contains it.
  std::string text = fmt::format(
      "[('content', {}), ('content_type', {}), ('file_data', {}), ('file_uri', {}), ('id', {}), ('mime_type', {}), "
      "('name', {})]",
      field("content"), field("content_type"), field("file_data"), field("file_uri"), field("artifact_id"),
      field("mime_type"), field("artifact_name"));
  return host::sha256_hex(text);
}

ArtifactInfo A2AConnector::_create_artifact_info(const host::JsonObject& artifact_dict,
                                                 const std::optional<std::string>& artifact_name) {
  ArtifactInfo info;
  info.artifact_id = text_at(artifact_dict, "artifact_id");
  info.name = artifact_name;
  info.content_type = text_at(artifact_dict, "content_type");
  info.mime_type = text_at(artifact_dict, "mime_type");
  info.file_name = text_at(artifact_dict, "file_name");
  info.file_data = text_at(artifact_dict, "file_data");
  info.file_uri = text_at(artifact_dict, "file_uri");
  // The flags report whether the key is present, which works because _extract_file_content adds a
  // key only for non-empty data.
  info.has_file_data = artifact_dict.contains("file_data");
  info.has_file_uri = artifact_dict.contains("file_uri");
  return info;
}

// The return value says whether the chunk goes to the caller; false drops it. Apart from that, the
// method updates the tracker's hashes and entries.
bool A2AConnector::_process_artifact_collection(const host::JsonObject& artifact_dict,
                                                ArtifactTracker& artifact_tracker, bool is_final_response,
                                                bool append) {
  const host::Json& name = artifact_dict.at("artifact_name");
  // The answer is passed on before any bookkeeping, so even a repeated whole chunk of it is
  // delivered and it does not appear among the collected artifacts.
  if (host::as_string_view(name) == kFinalResponse && name.is_string()) return true;
  const std::string artifact_id(artifact_dict.at("artifact_id").as_string());
  // An appended piece always adds to its artifact, whatever its text (a streamed token may repeat
  // an earlier one). A whole chunk that holds just what the artifact already holds is the same
  // chunk delivered again.
  if (append) {
    // Once something is appended, the stored hash no longer describes the artifact. After whole
    // "a" and appended "b" it holds "ab", so another whole "a" is a replacement and must be
    // delivered.
    artifact_tracker.delivered_hashes.erase(artifact_id);
  } else {
    std::string hash = _create_artifact_hash(artifact_dict);
    // The first whole chunk of an id inserts its hash and is fresh. The hash is passed as an
    // lvalue and therefore copied, so it is still intact for the comparison and the move below.
    auto [delivered, fresh] = artifact_tracker.delivered_hashes.try_emplace(artifact_id, hash);
    if (!fresh && delivered->second == hash) {
      a2a_connector_logger().debug("Skipping duplicate artifact: " + shown(name));
      // A repeated last chunk is still delivered, otherwise the caller would miss its final flag.
      // The entry collected earlier stays as it is.
      return is_final_response;
    }
    // Only the latest content is remembered: whole chunks "a", "b", "a" for one id are all
    // delivered, because each differs from the one before it.
    delivered->second = std::move(hash);
  }
  // The entry carries identity, type and file data but not the record's "content", so text reaches
  // the caller only through the chunks.
  host::JsonObject entry = _create_artifact_info(artifact_dict, text_at(artifact_dict, "artifact_name")).to_json();
  for (auto& collected : artifact_tracker.collected_artifacts) {
    if (collected.at("artifact_id") != entry.at("artifact_id")) continue;
    // A later chunk of a collected artifact: appended content leaves the entry as it is, a
    // replacement takes its place.
    if (!append) collected = std::move(entry);
    return true;
  }
  // An appended piece whose artifact has no entry yet also ends up here, so the artifact is still
  // listed.
  artifact_tracker.collected_artifacts.push_back(std::move(entry));
  return true;
}

host::JsonObject A2AConnector::_extract_artifact_metadata(const a2a::TaskArtifactUpdateEvent& event,
                                                          const std::string& content, bool is_final_response) {
  host::JsonObject metadata =
      create_metadata(content, is_final_response ? Status::FINISHED : Status::RUNNING, is_final_response);
  // Copied over the generated metadata, so where both have a key the event's value wins.
  if (event.metadata)
    for (const auto& member : *event.metadata) metadata[member.key()] = member.value();
  return metadata;
}

host::JsonObject A2AConnector::_create_artifact_response(const a2a::TaskArtifactUpdateEvent& event,
                                                         const std::string& content, std::string_view task_state,
                                                         host::JsonArray response_artifacts, bool is_final_response) {
  host::JsonObject metadata = _extract_artifact_metadata(event, content, is_final_response);
  return host::JsonObject{{"status", "success"},
                          {"task_state", task_state},
                          {"content", content},
                          {"artifacts", std::move(response_artifacts)},
                          {"final", is_final_response},
                          {"task_id", event.task_id},
                          {"context_id", event.context_id},
                          {"metadata", std::move(metadata)}};
}

std::optional<host::JsonObject> A2AConnector::_handle_artifact_update_event(const a2a::TaskArtifactUpdateEvent& event,
                                                                           ArtifactTracker& artifact_tracker) {
  auto record = _handle_artifact_update(event);
  if (!record) return std::nullopt;
  // A missing last_chunk counts as "not the last one"; likewise a missing append below means a
  // whole chunk, which may be dropped as a repeat.
  bool is_final_response = event.last_chunk.value_or(false);
  if (!_process_artifact_collection(*record, artifact_tracker, is_final_response, event.append.value_or(false)))
    return std::nullopt;
  auto [content, task_state, artifacts] =
      _determine_artifact_response_content(*record, artifact_tracker, is_final_response);
  return _create_artifact_response(event, content, task_state, std::move(artifacts), is_final_response);
}

A2AConnector::ArtifactResponseContent A2AConnector::_determine_artifact_response_content(
    const host::JsonObject& artifact_dict, const ArtifactTracker& artifact_tracker, bool is_final_response) {
  const host::Json& name = artifact_dict.at("artifact_name");
  const bool is_answer = name.is_string() && name.as_string() == kFinalResponse;
  // The key is present in every record that gets here, since the text and the file path both set
  // it.
  std::string content(artifact_dict.at("content").as_string());
  host::JsonArray artifacts;
  if (is_answer && is_final_response) {
    // Entries are copied, so the tracker keeps its list, in order of first arrival.
    for (const auto& entry : artifact_tracker.collected_artifacts) artifacts.emplace_back(entry);
    return {std::move(content), "completed", std::move(artifacts)};
  }
  if (!is_answer) {
    // Found by id, not by name: two artifacts may share a name, and a chunk of the second must
    // not deliver the first one's content.
    for (const auto& entry : artifact_tracker.collected_artifacts) {
      if (entry.at("artifact_id") == artifact_dict.at("artifact_id")) {
        artifacts.emplace_back(entry);
        break;
      }
    }
  }
  // Covers earlier chunks of the answer, with an empty list, and all chunks of other artifacts.
  // The last chunk of an ordinary artifact is thus "working" although its "final" flag is true.
  return {std::move(content), "working", std::move(artifacts)};
}

}  // namespace tavren_agents::utils
