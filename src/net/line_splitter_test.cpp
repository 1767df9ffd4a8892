#include "net/line_splitter.hpp"

#include <gtest/gtest.h>

#include "host/errors.hpp"

namespace net {
namespace {

std::vector<std::string> split(const std::vector<std::string>& pieces) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  for (const auto& piece : pieces) {
    for (auto& line : splitter.feed(piece)) lines.push_back(std::move(line));
  }
  if (auto last = splitter.finish()) lines.push_back(*last);
  return lines;
}

TEST(LineSplitter, SplitsOnEveryLineEndAcrossPieces) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(split({"a\nb\r\nc\rd"}), (Lines{"a", "b", "c", "d"}));
  EXPECT_EQ(split({"a\r", "\nb\r", "", "\n"}), (Lines{"a", "b"}));
  EXPECT_EQ(split({"a\r", "b"}), (Lines{"a", "b"}));
  EXPECT_EQ(split({"lo", "ng li", "ne\n\n"}), (Lines{"long line", ""}));
  EXPECT_EQ(split({""}), Lines{});
  EXPECT_EQ(split({"\n"}), Lines{""});
}

TEST(Ndjson, ParsesLinesAndSkipsBlankOnes) {
  EXPECT_EQ(parse_ndjson_line("{\"a\":1}\r").value().as_object().at("a").as_int64(), 1);
  EXPECT_EQ(parse_ndjson_line(" [1, 2] ").value().as_array().size(), 2u);
  EXPECT_FALSE(parse_ndjson_line("").has_value());
  EXPECT_FALSE(parse_ndjson_line(" \t\r").has_value());
  try {
    parse_ndjson_line("{\"a\": nope}");
    FAIL() << "no error";
  } catch (const host::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("{\"a\": nope}"), std::string::npos);
  }
  EXPECT_THROW(parse_ndjson_line("{} {}"), host::ValueError);
}

}  // namespace
}  // namespace net
