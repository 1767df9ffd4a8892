/*
 * Exercises parsing, writing, typed reads, path lookup and merging through the public helpers.
 * Many checks are round trips: a text is parsed, written again and compared, so reader and writer
 * have to agree on order, number form and the depth bound. The depth tests run on both sides of
 * JSON_MAX_DEPTH and use generated nesting instead of literal texts.
 */
#include "host/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "host/errors.hpp"
#include "host/json_writer.hpp"
#include "host/pyformat.hpp"

namespace host {
namespace {

TEST(Json, ParseKeepsOrderAndRejectsBadText) {
  const Json v = parse_json(" {\"b\": 1, \"a\": [true, null, 2.5]} \n");
  EXPECT_EQ(to_json_text(v), R"({"b":1,"a":[true,null,2.5]})");
  // Covers empty and cut-off input, a trailing comma, a missing colon, a broken literal and two
  // kinds of extra data after a complete value.
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "1 2", "nul", "{} x"}) {
    try {
      parse_json(bad);
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const ValueError& e) {
      // rfind with position 0 tests for a prefix, so the rest of the message may vary.
      EXPECT_EQ(std::string(e.what()).rfind("Invalid JSON: ", 0), 0u) << e.what();
    }
  }
  EXPECT_THROW(parse_json_object("[1]"), ValueError);
  EXPECT_EQ(parse_json_object(R"({"k": "v"})").at("k"), "v");
}

// Nested `levels` arrays deep.
std::string nested_text(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(Json, NestingIsReadUpToTheBoundAndRefusedBeyondIt) {
  struct Case {
    std::size_t levels;
    bool read;
  };
  // 33 is one past Boost.JSON's default max_depth of 32, so it passes only because parse_json sets
  // its own limit.
  for (const Case c : {Case{33, true}, Case{JSON_MAX_DEPTH, true}, Case{JSON_MAX_DEPTH + 1, false}, Case{100000, false}}) {
    try {
      const Json v = parse_json(nested_text(c.levels));
      EXPECT_TRUE(c.read) << c.levels;
      EXPECT_EQ(to_json_text(v), nested_text(c.levels));
    } catch (const ValueError& e) {
      EXPECT_FALSE(c.read) << c.levels << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("Invalid JSON: ", 0), 0u) << e.what();
    }
  }
}

// `levels` containers deep: an array outermost, then objects and arrays by turns.
Json nested_value(std::size_t levels) {
  // Built from the inside out, starting at null. For 3 levels the steps give [null], then
  // {"k":[null]}, then [{"k":[null]}]; odd levels are arrays, so the outermost container is one.
  Json v = nullptr;
  for (std::size_t level = levels; level >= 1; --level) {
    if (level % 2 == 1) {
      v = JsonArray{std::move(v)};
    } else {
      v = JsonObject{{"k", std::move(v)}};
    }
  }
  return v;
}

// What is written reads back: a value deeper than the reader takes is refused when it is
// written, by every writer, whether it is one value or the writer's own nesting around one.
TEST(Json, NestingIsWrittenUpToTheBoundAndRefusedBeyondIt) {
  const std::string refusal = "Value nested deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels";
  for (const std::size_t levels : {JSON_MAX_DEPTH, JSON_MAX_DEPTH + 1}) {
    SCOPED_TRACE(levels);
    const bool fits = levels <= JSON_MAX_DEPTH;
    const Json value = nested_value(levels);
    // Runs one writer and accepts either outcome, but ties it to fits: a text must read back equal
    // to written, and a refusal must carry the exact message.
    const auto writes = [&](const auto& write, const Json& written) {
      try {
        const std::string text = write();
        EXPECT_TRUE(fits);
        EXPECT_EQ(parse_json(text), written);
      } catch (const ValueError& e) {
        EXPECT_FALSE(fits);
        EXPECT_EQ(e.what(), refusal);
      }
    };
    writes([&] { return to_json_text(value); }, value);
    writes([&] { return py_json_dumps(value, PyJsonOptions{.indent = 2}); }, value);
    // Swaps the outermost array for an object, which keeps the depth and makes the root an object.
    const Json wrapped = JsonObject{{"v", value.as_array().front()}};
    writes([&] { return to_json_text(wrapped); }, wrapped);
    // The writer's own levels count with those of the value written inside them.
    writes([&] {
      std::string out;
      JsonTextWriter w(out);
      w.begin_array();
      w.begin_object();
      w.key("k");
      // Two levels are stripped from value and supplied by the writer instead: 254 inside plus 2
      // outside make 256, and 255 plus 2 are refused.
      w.value(value.as_array().front().as_object().at("k"));
      w.end_object();
      w.end_array();
      return out;
    }, value);
  }
  std::string out;
  JsonTextWriter w(out);
  for (std::size_t i = 0; i < JSON_MAX_DEPTH; ++i) w.begin_array();
  // All 256 levels are open, so one more container must fail even though nothing has been closed
  // or written inside.
  EXPECT_THROW(w.begin_object(), ValueError);
}

// JSON text has no infinity and no NaN: a reader finds them, a writer never writes them.
TEST(Json, NonFiniteNumbersAreFoundAndNeverWrittenAsJson) {
  const double inf = std::numeric_limits<double>::infinity();
  const Json held = JsonObject{{"f", JsonArray{inf, -inf, std::nan(""), 2.5}}};
  EXPECT_EQ(to_json_text(held), R"({"f":[null,null,null,2.5]})");
  std::string written;
  JsonTextWriter(written).value(held);
  EXPECT_EQ(written, to_json_text(held));
  EXPECT_EQ(parse_json(written), parse_json(R"({"f":[null,null,null,2.5]})"));

  EXPECT_TRUE(has_non_finite_number(parse_json(R"({"metadata": {"f": 1e400}})")));
  EXPECT_TRUE(has_non_finite_number(parse_json("[1, [-1e400]]")));
  // The largest finite double must not be mistaken for an overflow.
  EXPECT_FALSE(has_non_finite_number(parse_json(R"({"f": 1.7976931348623157e308, "g": [1, "x", null]})")));
}

TEST(Json, TypedReadsFallBackOnMissingNullOrOtherKinds) {
  const JsonObject o = parse_json_object(
      R"({"s": "text", "i": 7, "big": 18446744073709551615, "d": 3.0, "f": 2.5, "b": true, "n": null})");
  EXPECT_EQ(get_string(o, "s"), "text");
  EXPECT_EQ(get_string(o, "i", "dflt"), "dflt");
  EXPECT_EQ(get_string(o, "missing", "dflt"), "dflt");
  EXPECT_EQ(get_int(o, "i"), 7);
  EXPECT_EQ(get_int(o, "d"), 3);
  EXPECT_EQ(get_int(o, "f", -1), -1);
  // 2^64 - 1 does not fit an int64, so the fallback is expected, not a wrapped value.
  EXPECT_EQ(get_int(o, "big", -1), -1);
  EXPECT_EQ(get_int(o, "n", -1), -1);
  EXPECT_DOUBLE_EQ(get_or<double>(o, "i", 0), 7.0);
  EXPECT_TRUE(get_bool(o, "b"));
  // The true comes from the fallback: the number 7 is not converted to a bool.
  EXPECT_TRUE(get_bool(o, "i", true));
}

TEST(Json, FindPathAndDeepMerge) {
  const Json v = parse_json(R"({"a": {"b": {"c": 1}}, "x": [1]})");
  ASSERT_NE(find_path(v, {"a", "b", "c"}), nullptr);
  EXPECT_EQ(*find_path(v, {"a", "b", "c"}), 1);
  EXPECT_EQ(find_path(v, {"a", "zz"}), nullptr);
  // Path steps name object members only, so "0" does not index the array.
  EXPECT_EQ(find_path(v, {"x", "0"}), nullptr);

  JsonObject target = parse_json_object(R"({"a": {"keep": 1, "over": 1}, "list": [1], "z": 0})");
  deep_merge(target, parse_json_object(R"({"a": {"over": 2, "new": 3}, "list": [2], "added": true})"));
  // "over" changes in place, "list" is replaced rather than extended, and the new keys go last in
  // their objects.
  EXPECT_EQ(to_json_text(target), R"({"a":{"keep":1,"over":2,"new":3},"list":[2],"z":0,"added":true})");
}

}  // namespace
}  // namespace host
