// The JSON pieces of one answer stream, each parsed into room that the next one reuses: a long
// answer comes in thousands of pieces, and each would otherwise be given room of its own for its
// members and its text.
//
// Threads: a parser belongs to the reader of one stream.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "host/json.hpp"

namespace tavren_inference::providers {

class StreamPieceParser {
 public:
  explicit StreamPieceParser(std::string_view provider);
  StreamPieceParser(const StreamPieceParser&) = delete;
  StreamPieceParser& operator=(const StreamPieceParser&) = delete;
  ~StreamPieceParser();

  // The piece `data` holds, checked as parse_stream_piece checks it (host::RuntimeError naming
  // the provider when it is not a JSON object). It stands until the next parse. What a reader
  // keeps of it must be copied out: into plain strings and numbers, or by assignment to a value of
  // its own; a value copy-constructed from it would share its room.
  const host::JsonObject& parse(std::string_view data);

 private:
  struct Room;
  std::string provider_;
  std::unique_ptr<Room> room_;
};

}  // namespace tavren_inference::providers
