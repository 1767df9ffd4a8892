// The pieces of one stream parsed into reused room: each reads as its own text, a malformed one
// fails naming the provider, and what a reader copies out outlives the pieces after it.
#include "platform/tavren_inference/providers/stream_piece_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/errors.hpp"

namespace tavren_inference::providers {
namespace {

TEST(StreamPieceParser, ReadsEachPieceAndFailsOnAMalformedOneNamingTheProvider) {
  struct Case {
    std::string data;
    std::string error;  // empty: the piece reads, and serializes back to `data` without white space
  };
  const std::string long_text(40 * 1024, 'x');  // more than the reused room holds
  const std::vector<Case> cases = {
      {R"({"a":1})", ""},
      {R"({"text":")" + long_text + R"("})", ""},
      {"  {\"b\":[true,null]}\r\n", ""},
      {R"({"c":"after a long one"})", ""},
      {R"({"a":1)", "Svc returned a malformed response: {\"a\":1"},
      {R"([1,2])", "Svc returned a malformed response: [1,2]"},
      {R"({"a":1} x)", "Svc returned a malformed response: {\"a\":1} x"},
      {R"({"d":2})", ""},
  };
  StreamPieceParser parser("Svc");
  host::JsonObject kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 40));
    if (!c.error.empty()) {
      try {
        parser.parse(c.data);
        ADD_FAILURE() << "parsed";
      } catch (const host::RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      continue;
    }
    const host::JsonObject& piece = parser.parse(c.data);
    EXPECT_EQ(host::Json(piece), host::parse_json(c.data));
    if (host::find(piece, "text")) kept = piece;  // copied into room of its own
  }
  ASSERT_NE(host::find(kept, "text"), nullptr);
  EXPECT_EQ(host::get_string(kept, "text"), long_text);
}

}  // namespace
}  // namespace tavren_inference::providers
