/*
 * Tests of the chunk's two JSON forms. Chunks are built, written out and read back, and compared
 * with the originals as whole values, so a lost field of either content kind fails the test.
 * Malformed input is fed in as parsed JSON text, and the errors are checked by the field names in
 * their message.
 */
#include "platform/tavren_core/chunk.hpp"

#include "host/errors.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace tavren_core {
namespace {

TEST(Chunk, StateFormRoundTripsTextAndBytes) {
  Chunk text{std::string("abc"), {{"source", "doc-1"}}};
  text.score = 0.5;
  // The byte 0xff can't occur in valid UTF-8, so this content only survives the trip if it is
  // encoded: 61 62 63 ff becomes "YWJj/w==".
  Chunk bytes{Bytes{"abc\xff"}, {}};

  for (const Chunk& chunk : {text, bytes}) {
    const auto state = chunk.to_state_json();
    ASSERT_TRUE(Chunk::is_chunk_json(state));
    EXPECT_EQ(state.as_object().begin()->key(), kChunkTypeKey);
    EXPECT_EQ(Chunk::from_json(state), chunk);
    EXPECT_EQ(Chunk::from_json(chunk.to_json()), chunk);
  }
  EXPECT_EQ(bytes.to_json().at("content"), boost::json::parse(R"({"__bytes__":"YWJj/w=="})"));
  // Same characters, different alternative of the variant, so the two contents must differ.
  EXPECT_NE(Chunk(std::string("abc")).content, Chunk(Bytes{"abc"}).content);
}

TEST(Chunk, FieldMapKeyOrderAndFreshIds) {
  Chunk a{std::string("x")};
  Chunk b{std::string("x")};
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.id.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 opens the third group, which holds the UUID version.
  EXPECT_EQ(a.id[14], '4');
  std::string keys;
  for (const auto& field : a.to_json()) keys += std::string(field.key()) + ",";
  EXPECT_EQ(keys, "id,content,metadata,score,");
  EXPECT_TRUE(a.to_json().at("score").is_null());
}

TEST(Chunk, PlainMapsAreNotChunks) {
  EXPECT_FALSE(Chunk::is_chunk_json(boost::json::parse(R"({"content":"a","metadata":{}})")));
  EXPECT_FALSE(Chunk::is_chunk_json(boost::json::parse(R"("Chunk")")));
  EXPECT_FALSE(Chunk::is_chunk_json(boost::json::parse(R"({"__type__":"Other"})")));
}

TEST(Chunk, FromJsonReportsEveryBadField) {
  try {
    Chunk::from_json(boost::json::parse(R"({"id":1,"content":5,"metadata":[],"score":"x"})"));
    FAIL() << "expected a validation error";
  } catch (const host::ValidationError& e) {
    const std::string what = e.what();
    for (const char* field : {"Chunk.id", "Chunk.content", "Chunk.metadata", "Chunk.score"})
      EXPECT_NE(what.find(field), std::string::npos) << field;
  }
  // Three characters are not a whole base64 group of four, so decoding must fail.
  EXPECT_THROW(Chunk::from_json(boost::json::parse(R"({"content":{"__bytes__":"abc"}})")),
               host::ValidationError);
}

}  // namespace
}  // namespace tavren_core
