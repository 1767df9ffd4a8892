#include "platform/google_adk/genai_types.hpp"

#include "host/codec.hpp"

namespace google_adk::genai {

host::JsonObject Blob::to_json() const {
  host::JsonObject out;
  if (mime_type) out["mimeType"] = *mime_type;
  out["data"] = host::base64_encode(data);
  return out;
}

Part Part::from_text(std::string text) {
  Part part;
  part.text = std::move(text);
  return part;
}

Part Part::from_bytes(std::string data, std::optional<std::string> mime_type) {
  Part part;
  part.inline_data = Blob{std::move(data), std::move(mime_type)};
  return part;
}

host::JsonObject Part::to_json() const {
  host::JsonObject out;
  if (text) out["text"] = *text;
  if (inline_data) out["inlineData"] = inline_data->to_json();
  return out;
}

}  // namespace google_adk::genai
