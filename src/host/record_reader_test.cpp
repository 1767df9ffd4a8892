/*
 * Exercises RecordReader through a small recursive record, Sample, that is read with read_record
 * as a protocol record would be. The tests compare whole error messages, so wording, order and
 * paths are all fixed, and then check the integer limits and the way unknown keys survive reading
 * and writing.
 */
#include "host/record_reader.hpp"

#include <gtest/gtest.h>

#include "host/errors.hpp"

namespace host {
namespace {

struct Sample {
  std::string name;
  std::optional<std::int64_t> count;
  std::vector<std::string> tags;
  // Sample is still incomplete here; std::vector allows that for its element type, which lets the
  // record nest in itself.
  std::optional<std::vector<Sample>> children;
  JsonObject extra;

  static Sample read(const Json& value, const std::string& path, std::vector<std::string>& errors) {
    RecordReader r(value, path, errors);
    Sample s;
    // Stops early with default fields; the constructor has already recorded the error.
    if (!r.is_object()) return s;
    s.name = r.required_string("name");
    s.count = r.optional_int("count");
    s.tags = r.required_string_list("tags");
    s.children = r.optional_list<Sample>("children", &Sample::read);
    // Must name every key read above, or that key would come back as an extra.
    s.extra = r.extra({"name", "count", "tags", "children"});
    return s;
  }
};

// Gives the error text, or "" when the record is valid. Any other exception type escapes and fails
// the test.
std::string error_of(RecordErrorStyle style, const char* json) {
  try {
    read_record<Sample>(style, "Sample", parse_json(json), &Sample::read);
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "";
}

TEST(RecordReader, CollectsEveryBadFieldInBothWordings) {
  struct Case {
    const char* json;
    RecordErrorStyle style;
    const char* expected;
  };
  // Errors come in the order Sample::read asks for fields, not in the JSON's order. In the third
  // case the null name counts as missing, and the child's errors carry the path "children.0".
  const Case cases[] = {
      {R"({"name":"a","tags":[]})", RecordErrorStyle::counted_lines, ""},
      {R"({"tags":["x",1]})", RecordErrorStyle::counted_lines,
       "2 validation errors for Sample\nname: field required\ntags.1: must be a string"},
      {R"({"name":null,"tags":[],"children":[{"name":5,"tags":"x"}]})", RecordErrorStyle::one_line,
       "Sample: name: field required; children.0.name: must be a string; children.0.tags: must be a list"},
      {R"([1])", RecordErrorStyle::counted_lines, "1 validation error for Sample\nvalue: must be an object"},
      {R"("x")", RecordErrorStyle::one_line, "Sample: must be an object"},
      {R"({"name":"a","tags":[],"children":[3]})", RecordErrorStyle::one_line, "Sample: children.0: must be an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.style, c.json), c.expected) << c.json;
}

TEST(RecordReader, IntegersAcceptWholeNumbersAndRefuseWhatWouldWrap) {
  struct Case {
    const char* count;
    std::optional<std::int64_t> value;
  };
  // 9223372036854775808 is one past INT64_MAX, and 1e300 is whole but far out of range.
  const Case cases[] = {
      {"7", 7},           {"-3", -3}, {"3.0", 3}, {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", {}},   {"3.5", {}}, {"1e300", {}},  {"\"4\"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> errors;
    // Kept in a named variable because the reader points into it.
    Json value = parse_json(std::string(R"({"count":)") + c.count + "}");
    RecordReader r(value, "", errors);
    EXPECT_EQ(r.optional_int("count"), c.value) << c.count;
    // Each refusal must leave an error, and each accepted number none.
    EXPECT_EQ(errors.empty(), c.value.has_value()) << c.count;
  }
}

TEST(RecordReader, UnknownKeysRoundTripWithoutReplacingModelledOnes) {
  Sample s = read_record<Sample>(RecordErrorStyle::one_line, "Sample",
                                 parse_json(R"({"name":"a","tags":[],"z":1,"name2":{"k":true}})"), &Sample::read);
  EXPECT_EQ(to_json_text(Json(s.extra)), R"({"z":1,"name2":{"k":true}})");
  JsonObject out{{"z", "modelled"}};
  put_if(out, "tags", std::optional<std::vector<std::string>>{{"t"}});
  put_if(out, "count", std::optional<std::int64_t>{});
  put_extra(out, s.extra);
  // The "z" already written wins over the extra one, the unset count adds no key, and "name2" goes
  // last.
  EXPECT_EQ(to_json_text(Json(out)), R"({"z":"modelled","tags":["t"],"name2":{"k":true}})");
}

}  // namespace
}  // namespace host
