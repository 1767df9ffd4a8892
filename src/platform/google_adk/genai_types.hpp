// The content units an ADK agent exchanges with its model: a part holds a text or a piece of
// inline data (bytes with a MIME type). The JSON form is the model API's wire form.
#pragma once

#include <optional>
#include <string>

#include "host/json.hpp"

namespace google_adk::genai {

// Bytes carried inside a part.
struct Blob {
  std::string data;  // raw bytes
  std::optional<std::string> mime_type;

  // {"mimeType": ..., "data": <base64>}; an unset MIME type is left out.
  host::JsonObject to_json() const;
};

struct Part {
  std::optional<std::string> text;
  std::optional<Blob> inline_data;

  static Part from_text(std::string text);
  static Part from_bytes(std::string data, std::optional<std::string> mime_type);

  // {"text": ...} and/or {"inlineData": {...}}.
  host::JsonObject to_json() const;
};

}  // namespace google_adk::genai
