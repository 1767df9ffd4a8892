#include "platform/tavren_inference/providers/stream_piece_parser.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <optional>

#include "host/errors.hpp"

namespace tavren_inference::providers {

// Room for the values of a usual piece (a few objects and a text of a kilobyte or two) and for the
// parse's own stack. A larger piece takes the rest from the heap, in a block or two of about its
// size that the next parse gives back. The resource is made anew for each piece: one that is only
// released keeps the size of its next block, which doubles with each piece that does not fit,
// until a request is too large to be met.
struct StreamPieceParser::Room {
  static constexpr std::size_t kValueBytes = 5 * 1024;
  static constexpr std::size_t kScratchBytes = 2 * 1024;
  static boost::json::parse_options options() {
    boost::json::parse_options options;
    options.max_depth = host::JSON_MAX_DEPTH;
    return options;
  }

  unsigned char values[kValueBytes];
  unsigned char scratch[kScratchBytes];
  std::optional<boost::json::monotonic_resource> resource;
  boost::json::parser parser{boost::json::storage_ptr(), options(), scratch, kScratchBytes};
  std::optional<host::Json> piece;
};

StreamPieceParser::StreamPieceParser(std::string_view provider)
    : provider_(provider), room_(std::make_unique<Room>()) {}

StreamPieceParser::~StreamPieceParser() = default;

const host::JsonObject& StreamPieceParser::parse(std::string_view data) {
  // What the last piece left in the resource goes before the resource does: the piece, and what
  // the parser holds of a piece that failed.
  room_->piece.reset();
  room_->parser.reset();
  room_->resource.emplace(room_->values, Room::kValueBytes);
  room_->parser.reset(boost::json::storage_ptr(&*room_->resource));
  // (An incomplete text is an error of write_some: it parses the text as the whole of it.)
  boost::system::error_code ec;
  std::size_t consumed = room_->parser.write_some(data.data(), data.size(), ec);
  // Only white space may follow the value.
  while (!ec && consumed < data.size() &&
         (data[consumed] == ' ' || data[consumed] == '\t' || data[consumed] == '\n' || data[consumed] == '\r'))
    ++consumed;
  if (!ec && consumed == data.size()) {
    room_->piece.emplace(room_->parser.release());
    if (const auto* object = room_->piece->if_object()) return *object;
  }
  throw host::RuntimeError(provider_ + " returned a malformed response: " + std::string(data.substr(0, 200)));
}

}  // namespace tavren_inference::providers
