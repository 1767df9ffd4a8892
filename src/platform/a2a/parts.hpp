// Message and artifact parts: text, file (inline base64 bytes or a URI) and structured data.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

// A text part's text, shared by the copies of its part instead of copied: an artifact's text is
// held at once by the event that carries it, the request's task and the store's task, and a long
// answer would otherwise be held three times. It never changes once made, so the copies that
// several threads hold only read it.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text)
      : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}

  const std::string& str() const noexcept { return text_ ? *text_ : empty_text(); }
  operator const std::string&() const noexcept { return str(); }
  std::size_t size() const noexcept { return str().size(); }
  bool empty() const noexcept { return str().empty(); }
  friend bool operator==(const SharedText& a, const SharedText& b) noexcept { return a.str() == b.str(); }

 private:
  static const std::string& empty_text() noexcept {
    static const std::string empty;
    return empty;
  }
  std::shared_ptr<const std::string> text_;
};

struct TextPart {
  SharedText text;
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
