#include "platform/a2a/parts.hpp"

#include "host/record_reader.hpp"

namespace a2a {

namespace {

NullableField<std::string> read_nullable_string(host::RecordReader& r, std::string_view key) {
  if (!r.present(key)) return std::nullopt;
  if (r.raw(key)->is_null()) return std::optional<std::string>{};
  return r.optional_string(key);
}

void put_nullable(host::JsonObject& out, std::string_view key, const NullableField<std::string>& value) {
  if (!value) return;
  if (*value) {
    out[key] = **value;
  } else {
    out[key] = nullptr;
  }
}

FileContent read_file(const host::Json& value, const std::string& path, std::vector<std::string>& errors) {
  host::RecordReader r(value, path, errors);
  FileContent file;
  if (!r.is_object()) return file;
  file.bytes = r.optional_string("bytes");
  file.uri = r.optional_string("uri");
  file.name = read_nullable_string(r, "name");
  file.mime_type = read_nullable_string(r, "mimeType");
  if (!r.present("bytes") && !r.present("uri")) r.error("bytes", "a file needs 'bytes' or 'uri'");
  return file;
}

host::JsonObject file_to_json(const FileContent& file) {
  host::JsonObject out;
  host::put_if(out, "bytes", file.bytes);
  if (!file.bytes) host::put_if(out, "uri", file.uri);
  put_nullable(out, "mimeType", file.mime_type);
  put_nullable(out, "name", file.name);
  return out;
}

}  // namespace

Part read_part(const host::Json& value, const std::string& path, std::vector<std::string>& errors) {
  host::RecordReader r(value, path, errors);
  if (!r.is_object()) return TextPart{};
  auto kind = r.optional_string("kind");
  auto metadata = r.optional_object("metadata");
  // A part without "kind" is told apart by its fields, as older peers send it.
  std::string k = kind.value_or(r.has("text") ? "text" : r.has("file") ? "file" : r.has("data") ? "data" : "");
  if (k == "text") return TextPart{r.required_string("text"), std::move(metadata)};
  if (k == "file") {
    if (!r.has("file")) {
      r.error("file", "field required");
      return FilePart{{}, std::move(metadata)};
    }
    return FilePart{read_file(*r.raw("file"), r.child("file"), errors), std::move(metadata)};
  }
  if (k == "data") {
    auto data = r.optional_object("data");
    if (!data) r.error("data", "field required");
    return DataPart{data.value_or(host::JsonObject{}), std::move(metadata)};
  }
  r.error("kind", "must be 'text', 'file' or 'data'");
  return TextPart{};
}

Part part_from_json(const host::Json& value) {
  return host::read_record<Part>(host::RecordErrorStyle::counted_lines, "Part", value, read_part);
}

host::JsonObject part_to_json(const Part& part) {
  host::JsonObject out;
  std::visit(
      [&out](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, TextPart>) {
          out["kind"] = "text";
          out["text"] = p.text;
        } else if constexpr (std::is_same_v<P, FilePart>) {
          out["kind"] = "file";
          out["file"] = file_to_json(p.file);
        } else {
          out["kind"] = "data";
          out["data"] = p.data;
        }
        host::put_if(out, "metadata", p.metadata);
      },
      part);
  return out;
}

host::JsonArray parts_to_json(const std::vector<Part>& parts) {
  host::JsonArray out;
  out.reserve(parts.size());
  for (const auto& p : parts) out.emplace_back(part_to_json(p));
  return out;
}

}  // namespace a2a
