// Files and data that tools attach to stream events: each payload becomes one A2A artifact with
// one part, delivered at most once per task.
#include <algorithm>
#include <utility>

#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "host/unicode.hpp"
#include "platform/a2a/events.hpp"
#include "platform/a2a/helpers.hpp"
#include "tavren_agents/a2a/server/base_executor.hpp"
#include "tavren_agents/a2a/server/base_executor_internal.hpp"
#include "tavren_agents/utils/artifact_handler.hpp"

namespace tavren_agents::a2a::server {

namespace {

std::string text_or_empty(const host::JsonObject& payload, std::string_view key) {
  const host::Json* value = payload.if_contains(key);
  if (value == nullptr) return {};
  if (!value->is_string()) throw host::TypeError(std::string(key) + " must be a text");
  return std::string(value->as_string());
}

std::string shown_name(const host::JsonObject& payload) {
  const host::Json* name = payload.if_contains("name");
  if (name == nullptr) return "unnamed";
  return name->is_string() ? std::string(name->as_string()) : "None";
}

std::string artifact_digest(const host::JsonObject& payload) {
  return utils::ArtifactHandler::generate_artifact_hash(text_or_empty(payload, "data"), text_or_empty(payload, "name"),
                                                        text_or_empty(payload, "mime_type"));
}

// A present key passes its value on, null included; an absent one takes the fallback.
::a2a::NullableField<std::string> nullable_text(const host::JsonObject& payload, std::string_view key,
                                                std::string_view fallback) {
  const host::Json* value = payload.if_contains(key);
  if (value == nullptr) return std::optional<std::string>(std::string(fallback));
  if (value->is_null()) return std::optional<std::string>(std::nullopt);
  if (!value->is_string()) throw host::TypeError(std::string(key) + " must be a text");
  return std::optional<std::string>(std::string(value->as_string()));
}

std::optional<host::JsonObject> part_metadata(const host::JsonObject& payload) {
  const host::Json* metadata = payload.if_contains("metadata");
  if (metadata == nullptr || metadata->is_null()) return std::nullopt;
  if (!metadata->is_object()) throw host::TypeError("metadata must be a mapping");
  return metadata->as_object();
}

}  // namespace

// Only tells: the digest is recorded by _handle_artifact_event once the payload has been delivered.
bool BaseA2AExecutor::_is_duplicate_artifact(const host::JsonObject& payload, const std::string& task_id) {
  const std::string digest = artifact_digest(payload);
  const std::lock_guard maps_lock(_task_maps_mutex);
  auto& seen = _processed_artifacts[task_id];
  if (seen.count(digest)) {
    detail::base_executor_logger().warning("Skipping duplicate artifact: {} (hash: {}...)", shown_name(payload),
                                           digest.substr(0, 8));
    return true;
  }
  detail::base_executor_logger().info("Processing new artifact: {} (hash: {}...)", shown_name(payload),
                                      digest.substr(0, 8));
  return false;
}

std::optional<ArtifactPart> BaseA2AExecutor::_create_artifact_part(const host::JsonObject& payload) {
  try {
    // Only an explicit "text" makes a text part. Data of any MIME type, text/... included, is
    // base64 and goes out as file bytes with its type, so the client can decode it.
    if (const host::Json* text = payload.if_contains("text")) {
      if (!text->is_string()) throw host::TypeError("text must be a text");
      return ArtifactPart(::a2a::TextPart{std::string(text->as_string()), part_metadata(payload)});
    }
    ::a2a::FilePart part;
    part.file.bytes = text_or_empty(payload, "data");
    part.file.name = nullable_text(payload, "name", "artifact");
    part.file.mime_type = nullable_text(payload, "mime_type", "application/octet-stream");
    part.metadata = part_metadata(payload);
    return ArtifactPart(std::move(part));
  } catch (const std::exception& e) {
    detail::base_executor_logger().error("Failed to create artifact part: {}", e.what());
    return std::nullopt;
  }
}

std::optional<::a2a::Artifact> BaseA2AExecutor::_create_a2a_artifact(const host::JsonObject& payload) {
  try {
    std::optional<ArtifactPart> part = _create_artifact_part(payload);
    if (!part) return std::nullopt;
    std::vector<::a2a::Part> parts;
    parts.push_back(std::move(*part));
    ::a2a::NullableField<std::string> name = nullable_text(payload, "name", "Generated Artifact");
    ::a2a::NullableField<std::string> description = nullable_text(payload, "description", "");
    ::a2a::Artifact artifact = ::a2a::new_artifact(std::move(parts), name->value_or(""), *description);
    if (!name->has_value()) artifact.name.reset();
    return artifact;
  } catch (const std::exception& e) {
    detail::base_executor_logger().error("Failed to create artifact: {}", e.what());
    return std::nullopt;
  }
}

host::Task<bool> BaseA2AExecutor::_send_artifact_to_client(::a2a::Artifact artifact, ::a2a::TaskUpdater& updater,
                                                           std::optional<host::JsonObject> metadata) {
  try {
    const std::string name = artifact.name.value_or("None");
    ::a2a::TaskArtifactUpdateEvent event;
    event.task_id = updater.task_id();
    event.context_id = updater.context_id();
    event.artifact = std::move(artifact);
    event.metadata = std::move(metadata);
    co_await updater.event_queue().enqueue_event(::a2a::Event(std::move(event)));
    detail::base_executor_logger().info("Successfully sent artifact '{}' to client", name);
    co_return false;
  } catch (const std::exception& e) {
    detail::base_executor_logger().error("Failed to send artifact to client: {}", e.what());
    co_return true;
  }
}

host::Task<bool> BaseA2AExecutor::_send_artifact_to_client(::a2a::Artifact artifact, ::a2a::TaskUpdater& updater) {
  std::optional<host::JsonObject> no_metadata;
  co_return co_await _send_artifact_to_client(std::move(artifact), updater, std::move(no_metadata));
}

host::Task<bool> BaseA2AExecutor::_handle_artifact_event(const host::Json& payload, ::a2a::TaskUpdater& updater) {
  std::optional<std::string> no_task_id;
  co_return co_await _handle_artifact_event(payload, updater, std::move(no_task_id));
}

host::Task<bool> BaseA2AExecutor::_handle_artifact_event(const host::Json& payload, ::a2a::TaskUpdater& updater,
                                                         std::optional<std::string> task_id) {
  try {
    if (!payload.is_object()) throw host::TypeError("artifact payload must be a mapping, got " + host::py_str(payload));
    const host::JsonObject& record = payload.as_object();
    const host::Json* data = record.if_contains("data");
    if (data == nullptr || !host::truthy(*data)) {
      detail::base_executor_logger().warning("Artifact payload missing 'data' field");
      co_return false;
    }
    const bool tracked = task_id && !task_id->empty();
    if (tracked && _is_duplicate_artifact(record, *task_id)) co_return false;
    std::optional<::a2a::Artifact> artifact = _create_a2a_artifact(record);
    if (!artifact) co_return false;

    // A copy of a JSON record cannot fail short of memory, so there is no warning for a failed one.
    host::JsonObject metadata;
    if (const host::Json* own = record.if_contains("metadata"); own != nullptr && own->is_object())
      metadata = own->as_object();
    if (tracked) {
      try {
        _apply_cumulative_time(*task_id, &metadata);
      } catch (const std::exception& e) {
        detail::base_executor_logger().warning("Failed to apply cumulative time to artifact metadata for task {}: {}",
                                               *task_id, e.what());
      }
    }
    const bool failed = co_await _send_artifact_to_client(std::move(*artifact), updater, std::move(metadata));
    // Recorded only once delivered, so that a payload whose delivery failed is tried again
    // when it comes back.
    if (!failed && tracked) {
      const std::lock_guard maps_lock(_task_maps_mutex);
      _processed_artifacts[*task_id].insert(artifact_digest(record));
    }
    co_return failed;
  } catch (const std::exception& e) {
    host::LogOptions options;
    options.exc_info = std::current_exception();
    detail::base_executor_logger().error(std::move(options), "Failed to process artifact payload: {}", e.what());
    co_return false;
  }
}

host::Task<void> BaseA2AExecutor::_process_event_artifacts(const types::A2AEvent& chunk, ::a2a::TaskUpdater& updater,
                                                           const std::string& task_id) {
  const host::Json& artifacts = types::event_field(chunk, types::A2AEventKeys::ARTIFACTS);
  if (!host::truthy(artifacts)) co_return;
  // A value that is no list is walked as far as it can be, a map by its keys and a text by its
  // characters: each element is a payload that fails on its own, and the stream goes on. A number
  // or a boolean cannot be walked at all.
  host::JsonArray elements;
  if (artifacts.is_object()) {
    for (const auto& entry : artifacts.get_object()) elements.emplace_back(entry.key());
  } else if (artifacts.is_string()) {
    const std::string_view text = artifacts.get_string();
    for (std::size_t at = 0; at < text.size();) {
      char32_t code_point = 0;
      const std::size_t length = std::max<std::size_t>(1, host::utf8_decode_one(text, at, code_point));
      elements.emplace_back(text.substr(at, length));
      at += length;
    }
  } else if (!artifacts.is_array()) {
    throw host::TypeError("artifacts cannot be walked: " + host::py_str(artifacts));
  }
  for (const host::Json& payload : artifacts.is_array() ? artifacts.get_array() : elements) {
    std::optional<std::string> id = task_id;
    co_await _handle_artifact_event(payload, updater, std::move(id));
  }
}

}  // namespace tavren_agents::a2a::server
