// A source chunk: a piece of retrieved content with its metadata, used as a reference that a tool
// attaches to its result so that an answer can cite where its information came from.
//
// JSON forms
// ----------
// Field map (`to_json`): {"id", "content", "metadata", "score"} in this order; "score" is null when
// unset. Text content is a JSON string. Byte content, which JSON cannot hold natively, is written as
// the one-key object {"__bytes__": "<standard base64>"}, so text and bytes with the same characters
// stay distinguishable.
//
// State form (`to_state_json`): graph state is plain JSON, so a chunk living in it (the
// "references" channel, command updates, sub-agent final states) is its field map preceded by the
// marker "__type__": "Chunk". `is_chunk_json` tests for that marker; anything without it is not a
// chunk, even a map that happens to hold "content" and "metadata". Reducers and validators read
// the state form; the field map is what goes out in protocol metadata.
#pragma once

#include "host/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tavren_core {

// Raw octets, kept apart from text by type (both are std::string underneath, as the host codecs use).
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};
// Text or raw bytes; the index tells which (0 = text, 1 = bytes).
using ChunkContent = std::variant<std::string, Bytes>;

inline constexpr std::string_view kChunkTypeKey = "__type__";
inline constexpr std::string_view kChunkTypeName = "Chunk";
inline constexpr std::string_view kBytesKey = "__bytes__";

struct Chunk {
  std::string id = new_chunk_id();
  ChunkContent content = std::string();
  host::JsonObject metadata;
  std::optional<double> score;

  Chunk() = default;
  Chunk(ChunkContent content_, host::JsonObject metadata_ = {})
      : content(std::move(content_)), metadata(std::move(metadata_)) {}

  bool is_text() const noexcept { return content.index() == 0; }
  bool is_bytes() const noexcept { return content.index() == 1; }

  host::JsonObject to_json() const;
  host::Json to_state_json() const;
  // Reads the field map or the state form; a missing "id" gets a fresh one. Every bad field is
  // reported at once as host::ValidationError.
  static Chunk from_json(const host::Json& json);
  static bool is_chunk_json(const host::Json& json) noexcept;

  // A fresh random identifier (UUID version 4, lower-case hex with dashes).
  static std::string new_chunk_id();

  friend bool operator==(const Chunk&, const Chunk&) = default;
};

// The JSON form of a content value (string, or the {"__bytes__": ...} object).
host::Json content_to_json(const ChunkContent& content);
// The content that a JSON value stands for, or nothing when it is neither text nor the bytes form.
std::optional<ChunkContent> content_from_json(const host::Json& json);

}  // namespace tavren_core
