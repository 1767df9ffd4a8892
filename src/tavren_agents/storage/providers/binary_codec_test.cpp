/*
 * Checks the binary form from both ends. Values go through a full round trip, and fixed byte
 * sequences pin the layout, so a matching mistake in writer and reader would still show. The
 * remaining tests feed malformed input to the reader and an overly deep value to the writer, and
 * expect host::ValueError from both.
 */
#include "tavren_agents/storage/providers/binary_codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/errors.hpp"

namespace tavren_agents::storage::providers {
namespace {

using host::Json;

TEST(BinaryCodec, RestoresEveryKindOfValueExactly) {
  const Json cases[] = {
      nullptr,
      true,
      false,
      std::int64_t{0},
      std::int64_t{23},
      std::int64_t{24},
      std::int64_t{-1},
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::uint64_t>::max(),
      1.5,
      -0.0,
      std::numeric_limits<double>::infinity(),
      "",
      "text \xC3\xA9 \xF0\x9F\x98\x80",
      boost::json::string("\xFF\x00\x01 raw", 7),
      host::JsonArray{1, "two", host::JsonArray{}, host::JsonObject{}},
      host::JsonObject{{"b", 1}, {"a", host::JsonObject{{"nested", host::JsonArray{nullptr}}}}, {"\xFE", "bytes key"}},
  };
  for (const Json& value : cases) {
    const Json back = from_binary_form(to_binary_form(value));
    EXPECT_EQ(back, value) << value;
    // Equality alone is not enough: Boost.JSON treats an int64 and a uint64 of the same number as
    // equal, so the kind is compared too.
    EXPECT_EQ(back.kind(), value.kind()) << value;
  }
  // NaN differs from itself, so it cannot go through the equality check of the table.
  const Json nan = from_binary_form(to_binary_form(std::nan("")));
  EXPECT_TRUE(nan.is_double() && std::isnan(nan.get_double()));
  // Map order is kept.
  const Json ordered = from_binary_form(to_binary_form(host::JsonObject{{"z", 1}, {"a", 2}}));
  EXPECT_EQ(ordered.get_object().begin()->key(), "z");
}

TEST(BinaryCodec, WritesTaggedCbor) {
  // After the three marker bytes, A1 opens a map of one entry, 61 61 is the one-byte text "a", and
  // 01 is the number 1.
  EXPECT_EQ(to_binary_form(host::JsonObject{{"a", 1}}), std::string("\xD9\xD9\xF7\xA1\x61\x61\x01", 7));
  EXPECT_EQ(to_binary_form(boost::json::string("\xFF", 1)), std::string("\xD9\xD9\xF7\x41\xFF", 5));
  // Shorter float widths written by other encoders are read.
  EXPECT_EQ(from_binary_form(std::string("\xD9\xD9\xF7\xF9\x3E\x00", 6)), Json(1.5));
  EXPECT_EQ(from_binary_form(std::string("\xD9\xD9\xF7\xFA\x3F\xC0\x00\x00", 8)), Json(1.5));
}

TEST(BinaryCodec, RefusesAnythingButWellFormedData) {
  const std::string tag = "\xD9\xD9\xF7";
  // Each case after the marker-only one starts with a correct marker, so the refusal comes from
  // what follows it. In the last, every 0x81 opens an array of one element and the final zero byte
  // is the number 0: the data is complete, and only its depth of 300 is at fault.
  const std::string cases[] = {
      "",
      "{\"a\": 1}",                                       // JSON text, not the binary form
      std::string("\xA1\x61\x61\x01", 4),                 // no marker
      tag,                                                 // marker only
      tag + std::string("\x01\x02", 2),                    // bytes after the value
      tag + "\xC1\x01",                                    // another tag (a time stamp)
      tag + "\xF7",                                        // undefined
      tag + "\xE0",                                        // simple value
      tag + "\x9F\x01\xFF",                                // indefinite array
      tag + "\x1C",                                        // reserved additional information
      tag + "\x62\x61",                                    // text cut short
      tag + "\x62\xC3\x28",                                // text that is not UTF-8
      tag + "\x9B\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF",        // huge element count
      tag + "\x3B\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF",        // negative integer out of range
      tag + std::string("\xA2\x61\x61\x01\x61\x61\x02", 7),  // duplicate key
      tag + std::string("\xA1\x01\x02", 3),                // integer key
      tag + std::string(300, '\x81') + std::string(1, '\0'),  // nesting too deep
  };
  for (const std::string& bytes : cases) EXPECT_THROW(from_binary_form(bytes), host::ValueError) << bytes.size();
}

TEST(BinaryCodec, RefusesToWriteWhatItCouldNotRead) {
  Json deep = nullptr;
  // Each pass wraps the value once more, leaving the null at level 300, past the limit of 256.
  for (int i = 0; i < 300; ++i) deep = host::JsonArray{deep};
  EXPECT_THROW(to_binary_form(deep), host::ValueError);
}

}  // namespace
}  // namespace tavren_agents::storage::providers
