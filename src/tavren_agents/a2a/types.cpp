#include "tavren_agents/a2a/types.hpp"

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/unicode.hpp"

#include <vector>

namespace tavren_agents::a2a {
namespace {

static_assert(MIME_TYPE_TO_EXTENSION.size() == 41);

// Collects the failures of one record so that all are reported together.
class FieldErrors {
 public:
  void add(std::string line) { lines_.push_back(std::move(line)); }
  void add_cause(std::exception_ptr cause) {
    if (!cause_) cause_ = std::move(cause);
  }
  void raise_if_any() const {
    if (lines_.empty()) return;
    std::string message;
    for (const auto& line : lines_) message += (message.empty() ? "" : "\n") + line;
    throw host::ValidationError(message, cause_);
  }

 private:
  std::vector<std::string> lines_;
  std::exception_ptr cause_;
};

void check_type(std::string_view type, FieldErrors& errors) {
  if (type != ArtifactType::FILE && type != ArtifactType::DATA && type != ArtifactType::TEXT)
    errors.add("Artifact.artifact_type: input should be 'file', 'data' or 'text'");
}

void check_data(const std::string& data, FieldErrors& errors) {
  try {
    (void)host::base64_decode_strict(data);
  } catch (const std::exception&) {
    errors.add(std::string(INVALID_BASE64_MESSAGE));
    errors.add_cause(std::current_exception());
  }
}

}  // namespace

std::string_view get_mime_type_from_filename(std::string_view filename) {
  const auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return MimeType::APPLICATION_OCTET_STREAM;
  const std::string extension = "." + host::to_lower(filename.substr(dot + 1));
  for (const auto& [ext, mime] : EXTENSION_TO_MIME_TYPE)
    if (ext == extension) return mime;
  return MimeType::APPLICATION_OCTET_STREAM;
}

std::optional<std::string_view> get_extension_from_mime_type(std::string_view mime_type) {
  for (const auto& [mime, extension] : MIME_TYPE_TO_EXTENSION)
    if (mime == mime_type) return extension;
  return std::nullopt;
}

Artifact Artifact::validated(Artifact fields) {
  FieldErrors errors;
  check_type(fields.artifact_type, errors);
  check_data(fields.data, errors);
  errors.raise_if_any();
  return fields;
}

Artifact Artifact::from_json(const host::Json& json) {
  const auto* object = json.if_object();
  if (!object) throw host::ValidationError("Artifact: input should be a valid dictionary");
  Artifact artifact;
  FieldErrors errors;
  auto read_text = [&](std::string_view field, std::string& target, bool required) {
    const auto* value = object->if_contains(field);
    if (!value) {
      if (required) errors.add("Artifact." + std::string(field) + ": field required");
      return false;
    }
    if (!value->is_string()) {
      errors.add("Artifact." + std::string(field) + ": input should be a valid string");
      return false;
    }
    target = std::string(value->get_string());
    return true;
  };
  const bool type_ok = !object->contains("artifact_type") || read_text("artifact_type", artifact.artifact_type, false);
  const bool data_ok = read_text("data", artifact.data, true);
  read_text("name", artifact.name, true);
  read_text("description", artifact.description, false);
  read_text("mime_type", artifact.mime_type, true);
  if (const auto* metadata = object->if_contains("metadata"); metadata && !metadata->is_null()) {
    if (metadata->is_object())
      artifact.metadata = metadata->get_object();
    else
      errors.add("Artifact.metadata: input should be a valid dictionary");
  }
  if (type_ok) check_type(artifact.artifact_type, errors);
  if (data_ok) check_data(artifact.data, errors);
  errors.raise_if_any();
  return artifact;
}

host::JsonObject Artifact::to_json() const {
  host::JsonObject out;
  out["artifact_type"] = artifact_type;
  out["data"] = data;
  out["name"] = name;
  out["description"] = description;
  out["mime_type"] = mime_type;
  out["metadata"] = metadata ? host::Json(*metadata) : host::Json(nullptr);
  return out;
}

}  // namespace tavren_agents::a2a
