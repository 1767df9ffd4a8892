// Message and artifact parts: text, file (inline base64 bytes or a URI) and structured data.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/json.hpp"

namespace host {
class JsonTextWriter;
}

namespace a2a {

// A field that may be absent, present as JSON null, or hold a value: the outer optional says
// whether the field was there at all.
template <class T>
using NullableField = std::optional<std::optional<T>>;

// A file part's file: with `bytes` (base64 text) it is the protocol's FileWithBytes, with `uri`
// its FileWithUri.
struct FileContent {
  std::optional<std::string> bytes;
  std::optional<std::string> uri;
  NullableField<std::string> name;
  NullableField<std::string> mime_type;

  bool has_bytes() const { return bytes.has_value(); }
  bool has_uri() const { return uri.has_value(); }
  bool operator==(const FileContent&) const = default;
};

struct TextPart {
  std::string text;
  std::optional<host::JsonObject> metadata;
  bool operator==(const TextPart&) const = default;
};

struct FilePart {
  FileContent file;
  std::optional<host::JsonObject> metadata;
  bool operator==(const FilePart&) const = default;
};

struct DataPart {
  host::JsonObject data;
  std::optional<host::JsonObject> metadata;
  bool operator==(const DataPart&) const = default;
};

// The JSON form carries "kind": "text" | "file" | "data".
using Part = std::variant<TextPart, FilePart, DataPart>;

Part part_from_json(const host::Json& value);
host::JsonObject part_to_json(const Part& part);
host::JsonArray parts_to_json(const std::vector<Part>& parts);
// The text part_to_json's value has, written straight out.
void write_json(host::JsonTextWriter& w, const Part& part);
inline host::JsonObject to_json(const Part& part) { return part_to_json(part); }

Part read_part(const host::Json& value, const std::string& path, std::vector<std::string>& errors);

}  // namespace a2a
