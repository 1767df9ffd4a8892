// The pieces of one stream parsed into reused room: each reads as its own text, a malformed one
// fails naming the provider, what a reader copies out outlives the pieces after it, and pieces
// larger than the room read right however many come in a row.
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

// A server that sends its answer in large events (re-chunked by a gateway, batched tokens, long
// tool-call arguments with their escapes): each piece outgrows the kept room, one after another.
TEST(StreamPieceParser, ReadsLargePiecesOneAfterAnotherEachRight) {
  struct Run {
    int pieces;
    std::size_t text_bytes;
  };
  StreamPieceParser parser("Svc");
  for (const Run run : {Run{64, 8 * 1024}, Run{3, 1024 * 1024}}) {
    for (int i = 0; i < run.pieces; ++i) {
      SCOPED_TRACE(std::to_string(run.text_bytes) + " bytes, piece " + std::to_string(i));
      // The arguments of a call are a JSON text inside the piece: their quotes come escaped.
      const std::string text(run.text_bytes, static_cast<char>('a' + i % 26));
      const std::string arguments = R"({\"text\":\")" + text + R"(\"})";
      const std::string data = R"({"choices":[{"index":0,"delta":{"content":")" + text +
                               R"(","tool_calls":[{"index":0,"function":{"arguments":")" + arguments +
                               R"("}}]},"finish_reason":null}]})";
      const host::JsonObject& piece = parser.parse(data);
      ASSERT_EQ(host::Json(piece), host::parse_json(data));
      const auto& delta = piece.at("choices").as_array().at(0).as_object().at("delta").as_object();
      EXPECT_EQ(host::get_string(delta, "content"), text);
      const auto& call = delta.at("tool_calls").as_array().at(0).as_object().at("function").as_object();
      EXPECT_EQ(host::get_string(call, "arguments"), R"({"text":")" + text + R"("})");
    }
  }
}

}  // namespace
}  // namespace tavren_inference::providers
