// Turns what a tool produced (text or bytes) into an artifact payload paired with the text meant
// for the agent: {"result", "artifact"}. Optionally de-duplicates by a digest of the encoded data,
// the name and the MIME type.
//
// Thread-safe: tools of a served agent run on several threads, so the cache is guarded by a lock.
// Responses are JSON values: the cache keeps its own copy and every call returns a copy, so no
// caller can change what a later cache hit hands out.
#pragma once

#include "host/json.hpp"
#include "platform/tavren_core/chunk.hpp"

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace tavren_agents::utils {

// Artifact content: text, or raw bytes (tavren_core::Bytes).
class ArtifactData {
 public:
  ArtifactData(std::string text) : value_(std::move(text)), is_text_(true) {}  // NOLINT: implicit on purpose
  ArtifactData(const char* text) : value_(text), is_text_(true) {}              // NOLINT
  ArtifactData(tavren_core::Bytes bytes) : value_(std::move(bytes.data)), is_text_(false) {}  // NOLINT
  // A JSON string is text and the {"__bytes__": base64} form is bytes; anything else raises
  // host::TypeError("data must be bytes or str").
  static ArtifactData from_json(const host::Json& json);

  bool is_text() const noexcept { return is_text_; }
  // The text's UTF-8, or the bytes.
  const std::string& raw() const noexcept { return value_; }

 private:
  std::string value_;
  bool is_text_;
};

class ArtifactHandler {
 public:
  ArtifactHandler() = default;

  // MIME type: `mime_type` when given and not empty, else from the name. Text MIME types
  // ("text/..." or exactly "application/json") base64-encode text as UTF-8; others take text as
  // base64 already. The Artifact record validates the payload (host::ValidationError).
  host::JsonObject create_artifact(std::string_view result, const ArtifactData& data, std::string_view artifact_name,
                                   std::string_view artifact_description = "",
                                   std::optional<std::string_view> mime_type = std::nullopt,
                                   bool enable_deduplication = true);
  // Deprecated. Use create_artifact instead. The warning names `where`, the call of it.
  host::JsonObject create_file_artifact(std::string_view result, const ArtifactData& artifact_data,
                                        std::string_view artifact_name, std::string_view artifact_description = "",
                                        std::optional<std::string_view> mime_type = std::nullopt,
                                        bool enable_deduplication = true,
                                        std::source_location where = std::source_location::current());
  // Deprecated. Use create_artifact instead. The warning names `where`, the call of it.
  host::JsonObject create_text_artifact(std::string_view result, const std::string& artifact_text,
                                        std::string_view artifact_name, std::string_view artifact_description = "",
                                        std::optional<std::string_view> mime_type = std::nullopt,
                                        bool enable_deduplication = true,
                                        std::source_location where = std::source_location::current());

  // SHA-256 hex of "<data>:<name>:<mime_type>".
  static std::string generate_artifact_hash(std::string_view artifact_data, std::string_view name,
                                            std::string_view mime_type);
  static std::string create_error_response(std::string_view error_message);

  std::size_t get_cache_size() const;
  void clear_cache();

  static std::string _infer_mime_type(std::string_view artifact_name, std::optional<std::string_view> override_mime_type);
  static bool _is_text_mime(std::string_view mime) noexcept;
  static std::string _encode_to_base64(const ArtifactData& data, bool treat_as_text);
  static host::JsonObject _build_artifact_payload(std::string b64_data, std::string_view name,
                                                  std::string_view description, std::string_view mime);

 private:
  mutable std::mutex cache_lock_;
  std::map<std::string, host::JsonObject, std::less<>> _artifact_cache;
};

inline constexpr std::string_view ARTIFACT_DEPRECATION_VERSION = "0.5.0";

// The shared handler of the response and command builders (always called without de-duplication),
// made on first use rather than at load, so that no other static's initialisation can find it unmade.
ArtifactHandler& _default_handler();

}  // namespace tavren_agents::utils
