#include "platform/a2a/parts.hpp"

#include "host/json_writer.hpp"
#include "host/record_reader.hpp"

namespace a2a {

namespace {

NullableField<std::string> read_nullable_string(host::RecordReader& r, std::string_view key) {
  if (!r.present(key)) return std::nullopt;
  if (r.raw(key)->is_null()) return std::optional<std::string>{};
  return r.optional_string(key);
}

template <class Fields>
void put_nullable(Fields& f, std::string_view key, const NullableField<std::string>& value) {
  if (!value) return;
  if (*value) {
    f.put(key, **value);
  } else {
    f.put(key, nullptr);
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

constexpr auto map_file = [](const FileContent& file, auto& f) {
  f.put_if("bytes", file.bytes);
  if (!file.bytes) f.put_if("uri", file.uri);
  put_nullable(f, "mimeType", file.mime_type);
  put_nullable(f, "name", file.name);
};

constexpr auto map_part = [](const Part& part, auto& f) {
  std::visit(
      [&f](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, TextPart>) {
          f.put("kind", "text");
          f.put("text", p.text);
        } else if constexpr (std::is_same_v<P, FilePart>) {
          f.put("kind", "file");
          f.put_object("file", [&p](auto& file) { map_file(p.file, file); });
        } else {
          f.put("kind", "data");
          f.put("data", p.data);
        }
        f.put_if("metadata", p.metadata);
      },
      part);
};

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
  return host::mapped_object(part, map_part);
}

void write_json(host::JsonTextWriter& w, const Part& part) {
  host::write_mapped_object(w, part, map_part);
}

host::JsonArray parts_to_json(const std::vector<Part>& parts) {
  host::JsonArray out;
  out.reserve(parts.size());
  for (const auto& p : parts) out.emplace_back(part_to_json(p));
  return out;
}

}  // namespace a2a
