#include "platform/tavren_core/chunk.hpp"

#include "host/codec.hpp"
#include "host/errors.hpp"

namespace tavren_core {

std::string Chunk::new_chunk_id() { return host::uuid4(); }

host::Json content_to_json(const ChunkContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return host::JsonString(*text);
  host::JsonObject bytes;
  bytes[kBytesKey] = host::base64_encode(std::get<Bytes>(content).data);
  return bytes;
}

std::optional<ChunkContent> content_from_json(const host::Json& json) {
  if (const auto* text = json.if_string()) return ChunkContent{std::string(*text)};
  const auto* object = json.if_object();
  if (!object || object->size() != 1) return std::nullopt;
  const auto* encoded = object->if_contains(kBytesKey);
  if (!encoded || !encoded->is_string()) return std::nullopt;
  try {
    return ChunkContent{Bytes{host::base64_decode_strict(encoded->get_string())}};
  } catch (const host::ValueError&) {
    return std::nullopt;
  }
}

host::JsonObject Chunk::to_json() const {
  host::JsonObject out;
  out["id"] = id;
  out["content"] = content_to_json(content);
  out["metadata"] = metadata;
  out["score"] = score ? host::Json(*score) : host::Json(nullptr);
  return out;
}

host::Json Chunk::to_state_json() const {
  host::JsonObject out;
  out[kChunkTypeKey] = kChunkTypeName;
  for (auto& field : to_json()) out[field.key()] = std::move(field.value());
  return out;
}

bool Chunk::is_chunk_json(const host::Json& json) noexcept {
  const auto* object = json.if_object();
  if (!object) return false;
  const auto* type = object->if_contains(kChunkTypeKey);
  return type && type->is_string() && type->get_string() == kChunkTypeName;
}

Chunk Chunk::from_json(const host::Json& json) {
  const auto* object = json.if_object();
  if (!object) throw host::ValidationError("Chunk: input should be an object");
  Chunk chunk;
  std::string errors;
  auto fail = [&](std::string_view field, std::string_view why) {
    errors += errors.empty() ? "" : "\n";
    errors += "Chunk.";
    errors += field;
    errors += ": ";
    errors += why;
  };
  if (const auto* id = object->if_contains("id"); id && !id->is_null()) {
    if (id->is_string())
      chunk.id = std::string(id->get_string());
    else
      fail("id", "input should be a string");
  }
  if (const auto* content = object->if_contains("content")) {
    if (auto parsed = content_from_json(*content))
      chunk.content = std::move(*parsed);
    else
      fail("content", "input should be text or bytes");
  } else {
    fail("content", "field required");
  }
  if (const auto* metadata = object->if_contains("metadata"); metadata && !metadata->is_null()) {
    if (metadata->is_object())
      chunk.metadata = metadata->get_object();
    else
      fail("metadata", "input should be an object");
  }
  if (const auto* score = object->if_contains("score"); score && !score->is_null()) {
    if (score->is_number())
      chunk.score = score->to_number<double>();
    else
      fail("score", "input should be a number");
  }
  if (!errors.empty()) throw host::ValidationError(errors);
  return chunk;
}

}  // namespace tavren_core
