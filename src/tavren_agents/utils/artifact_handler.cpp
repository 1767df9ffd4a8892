/*
 * Builds artifact payloads in stages: the MIME type is settled first, it decides whether text
 * still has to be base64-encoded, and the Artifact record then validates the assembled fields.
 * With de-duplication on, a digest of the encoded data is looked up before the payload is built,
 * and the response is stored after it. The cache is the one piece of shared state, and its mutex
 * is held for each access but not while a payload is built. The deprecated builders warn and then
 * take the same route.
 */
#include "tavren_agents/utils/artifact_handler.hpp"

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/warnings.hpp"
#include "tavren_agents/a2a/types.hpp"

namespace tavren_agents::utils {

ArtifactData ArtifactData::from_json(const host::Json& json) {
  if (json.is_string()) return ArtifactData(std::string(json.get_string()));
  // The index test has to keep matching the position of Bytes in the variant, since std::get
  // throws std::bad_variant_access when another alternative is active.
  if (auto content = tavren_core::content_from_json(json); content && content->index() == 1)
    return ArtifactData(std::get<tavren_core::Bytes>(std::move(*content)));
  throw host::TypeError("data must be bytes or str");
}

std::string ArtifactHandler::_infer_mime_type(std::string_view artifact_name,
                                              std::optional<std::string_view> override_mime_type) {
  if (override_mime_type && !override_mime_type->empty()) return std::string(*override_mime_type);
  return std::string(a2a::get_mime_type_from_filename(artifact_name));
}

bool ArtifactHandler::_is_text_mime(std::string_view mime) noexcept {
  // The match is case-sensitive, and the JSON type must match exactly. "text/plain; charset=utf-8"
  // counts as text, while "TEXT/PLAIN" and "application/json; charset=utf-8" do not, so text sent
  // under those two must already be base64.
  return mime.rfind("text/", 0) == 0 || mime == a2a::MimeType::APPLICATION_JSON;
}

std::string ArtifactHandler::_encode_to_base64(const ArtifactData& data, bool treat_as_text) {
  // Bytes are encoded whatever the MIME type is; the flag matters for text alone. The text "a,b"
  // is encoded under text/csv but passed on unchanged under image/png, where validation then
  // rejects it.
  if (!data.is_text() || treat_as_text) return host::base64_encode(data.raw());
  return data.raw();  // taken as base64 already; the record checks it
}

host::JsonObject ArtifactHandler::_build_artifact_payload(std::string b64_data, std::string_view name,
                                                          std::string_view description, std::string_view mime) {
  a2a::Artifact artifact;
  artifact.artifact_type = std::string(a2a::ArtifactType::FILE);
  artifact.data = std::move(b64_data);
  artifact.name = std::string(name);
  artifact.description = std::string(description);
  artifact.mime_type = std::string(mime);
  // Validation throws from here, before create_artifact reaches its store step, so a rejected
  // payload leaves no cache entry.
  return a2a::Artifact::validated(std::move(artifact)).to_json();
}

std::string ArtifactHandler::generate_artifact_hash(std::string_view artifact_data, std::string_view name,
                                                    std::string_view mime_type) {
  std::string joined;
  // The extra 2 is for the two colons.
  joined.reserve(artifact_data.size() + name.size() + mime_type.size() + 2);
  joined.append(artifact_data).append(":").append(name).append(":").append(mime_type);
  return host::sha256_hex(joined);
}

host::JsonObject ArtifactHandler::create_artifact(std::string_view result, const ArtifactData& data,
                                                  std::string_view artifact_name, std::string_view artifact_description,
                                                  std::optional<std::string_view> mime_type, bool enable_deduplication) {
  const std::string mime = _infer_mime_type(artifact_name, mime_type);
  std::string b64 = _encode_to_base64(data, _is_text_mime(mime));
  std::string digest;
  if (enable_deduplication) {
    // The description is not part of the digest, so a call that differs in its description alone
    // is a hit and gets the description stored first.
    digest = generate_artifact_hash(b64, artifact_name, mime);
    // The lock ends with this block. Two threads can therefore both miss on the same digest and
    // both build the payload.
    std::lock_guard guard(cache_lock_);
    if (auto hit = _artifact_cache.find(digest); hit != _artifact_cache.end()) {
      const auto& cached = hit->second.at("artifact");
      return host::JsonObject{{"result", "Using cached artifact: " + std::string(cached.at("name").as_string())},
                              {"artifact", cached}};
    }
  }
  // The encoded data is moved away here, so the digest has to be taken earlier.
  host::JsonObject response{{"result", result},
                            {"artifact", _build_artifact_payload(std::move(b64), artifact_name, artifact_description, mime)}};
  if (enable_deduplication) {
    std::lock_guard guard(cache_lock_);
    // If another thread stored the same digest meanwhile, emplace keeps that entry, and this call
    // still returns the response it built itself.
    _artifact_cache.emplace(std::move(digest), response);
  }
  return response;
}

host::JsonObject ArtifactHandler::create_file_artifact(std::string_view result, const ArtifactData& artifact_data,
                                                       std::string_view artifact_name,
                                                       std::string_view artifact_description,
                                                       std::optional<std::string_view> mime_type,
                                                       bool enable_deduplication, std::source_location where) {
  host::warn_deprecated_call("create_file_artifact", ARTIFACT_DEPRECATION_VERSION,
                             "Use create_artifact(...) which handles text and binary.", where);
  return create_artifact(result, artifact_data, artifact_name, artifact_description, mime_type, enable_deduplication);
}

host::JsonObject ArtifactHandler::create_text_artifact(std::string_view result, const std::string& artifact_text,
                                                       std::string_view artifact_name,
                                                       std::string_view artifact_description,
                                                       std::optional<std::string_view> mime_type,
                                                       bool enable_deduplication, std::source_location where) {
  host::warn_deprecated_call("create_text_artifact", ARTIFACT_DEPRECATION_VERSION,
                             "Use create_artifact(...) which handles text and binary.", where);
  return create_artifact(result, ArtifactData(artifact_text), artifact_name, artifact_description, mime_type,
                         enable_deduplication);
}

std::string ArtifactHandler::create_error_response(std::string_view error_message) {
  return "Error: " + std::string(error_message);
}

std::size_t ArtifactHandler::get_cache_size() const {
  std::lock_guard guard(cache_lock_);
  return _artifact_cache.size();
}

void ArtifactHandler::clear_cache() {
  std::lock_guard guard(cache_lock_);
  _artifact_cache.clear();
}

ArtifactHandler& _default_handler() {
  // Initialisation of a function-local static is thread-safe, so concurrent first calls end up
  // with the same handler.
  static ArtifactHandler handler;
  return handler;
}

}  // namespace tavren_agents::utils
