/*
 * Pins the exact text that py_json_dumps, py_repr, py_repr_prefix, py_str and py_float_repr write,
 * and the outcomes of truthy. Most inputs are JSON source that goes through parse_json first, so
 * an expected text depends on the parser as well as on the formatter. One table, kReference, feeds
 * the dump, repr and prefix tests, so a row added there is checked by all three. The smaller
 * tables cover what default options and plain repr do not reach: raw UTF-8 output, indentation,
 * separators, sorting and invalid bytes.
 */
#include "host/pyformat.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "host/unicode.hpp"

namespace host {
namespace {

struct TextCase {
  const char* input_json;
  const char* expected;
};

// Values that stress quoting, escapes, non-ASCII, control characters and float forms, with the
// reference texts of json.dumps (default options) and of repr.
struct ReferenceCase {
  const char* input_json;
  const char* dumps;
  const char* repr;
};
const ReferenceCase kReference[] = {
    {R"x({"a": 1, "b": [1, 2.0, null, true, false], "c": {"d": "e"}})x",
     nullptr,
     R"x({'a': 1, 'b': [1, 2.0, None, True, False], 'c': {'d': 'e'}})x"},
    {R"x([[], {}, [{}]])x",
     nullptr,
     R"x([[], {}, [{}]])x"},
    {R"x("it's")x",
     nullptr,
     R"x("it's")x"},
    {R"x("say \"hi\"")x",
     nullptr,
     R"x('say "hi"')x"},
    {R"x("both ' and \"")x",
     nullptr,
     R"x('both \' and "')x"},
    {R"x("tab\tnew\nline\r back\\ bell\u0007 del\u007f")x",
     nullptr,
     R"x('tab\tnew\nline\r back\\ bell\x07 del\x7f')x"},
    {R"x("caf\u00e9 \u4e2d\u6587 \ud83d\ude00")x",
     nullptr,
     R"x('café 中文 😀')x"},
    {R"x("zero\u200bwidth nbsp\u00a0 ls\u2028 ctl\u0085")x",
     nullptr,
     R"x('zero\u200bwidth nbsp\xa0 ls\u2028 ctl\x85')x"},
    {R"x("\b\f\u001f")x",
     nullptr,
     R"x('\x08\x0c\x1f')x"},
    {R"x([1e16, 1e-05, 0.1, 100.0, 1e15, 123456789012345678.0, 5e-324, 1.7976931348623157e308, -0.0, 0.0001, 1.5, -2.5e-7, 1e22, 3.14159])x",
     R"x([1e+16, 1e-05, 0.1, 100.0, 1000000000000000.0, 1.2345678901234568e+17, 5e-324, 1.7976931348623157e+308, -0.0, 0.0001, 1.5, -2.5e-07, 1e+22, 3.14159])x",
     R"x([1e+16, 1e-05, 0.1, 100.0, 1000000000000000.0, 1.2345678901234568e+17, 5e-324, 1.7976931348623157e+308, -0.0, 0.0001, 1.5, -2.5e-07, 1e+22, 3.14159])x"},
    {R"x([-9223372036854775808, 18446744073709551615, 0])x",
     nullptr,
     R"x([-9223372036854775808, 18446744073709551615, 0])x"},
    {R"x({"z": 1, "a": {"y": [1, {"b": 2, "a": 1}], "x": null}, "\u00e9": "k"})x",
     nullptr,
     R"x({'z': 1, 'a': {'y': [1, {'b': 2, 'a': 1}], 'x': None}, 'é': 'k'})x"},
};

TEST(PyJsonDumps, DefaultOptionsMatchReferenceText) {
  // A null `dumps` column means the text is its own dump.
  for (const auto& c : kReference) {
    EXPECT_EQ(py_json_dumps(parse_json(c.input_json)), c.dumps ? c.dumps : c.input_json) << c.input_json;
  }
}

TEST(PyJsonDumps, WithoutEnsureAsciiOnlyQuotesBackslashesAndControlsAreEscaped) {
  // DEL (\177) and U+2028 are expected as raw bytes here, while the default mode escapes both. The
  // octal escapes spell out characters that would be invisible in the source: \342\200\213 is the
  // UTF-8 form of U+200B.
  const TextCase cases[] = {
      {R"x("tab\tnew\nline\r back\\ bell\u0007 del\u007f")x", "\"tab\\tnew\\nline\\r back\\\\ bell\\u0007 del\177\""},
      {R"x("caf\u00e9 \u4e2d\u6587 \ud83d\ude00")x", R"x("café 中文 😀")x"},
      {R"x("zero\u200bwidth nbsp\u00a0 ls\u2028 ctl\u0085")x",
       "\"zero\342\200\213width nbsp\302\240 ls\342\200\250 ctl\302\205\""},
      {R"x("\b\f\u001f")x", R"x("\b\f\u001f")x"},
      {R"x({"\u00e9": "say \"h\u00e9\""})x", R"x({"é": "say \"hé\""})x"},
  };
  PyJsonOptions options;
  options.ensure_ascii = false;
  for (const auto& c : cases) EXPECT_EQ(py_json_dumps(parse_json(c.input_json), options), c.expected) << c.input_json;
}

TEST(PyJsonDumps, IndentSeparatorsAndSortKeys) {
  // "z" comes before "a", and "b" before "a" further down, so the cases tell insertion order from
  // sorted order at two depths. The empty list "k" shows that indentation puts no line break
  // inside empty brackets.
  const Json value = parse_json(R"x({"z": 1, "a": {"y": [1, {"b": 2, "a": 1}], "x": null}, "k": []})x");
  struct Case {
    PyJsonOptions options;
    const char* expected;
  };
  // An indent of 0 still puts each member on its own line, unlike an unset indent, which keeps
  // everything on one. With sort_keys the nested objects are sorted too: "x" moves before "y", and
  // the innermost "a" before "b".
  Case cases[] = {
      {{.indent = 2}, R"x({
  "z": 1,
  "a": {
    "y": [
      1,
      {
        "b": 2,
        "a": 1
      }
    ],
    "x": null
  },
  "k": []
})x"},
      {{.indent = 0}, "{\n\"z\": 1,\n\"a\": {\n\"y\": [\n1,\n{\n\"b\": 2,\n\"a\": 1\n}\n],\n\"x\": null\n},\n\"k\": []\n}"},
      // An explicit item separator is kept as given, trailing blank included.
      {{.indent = 1, .item_separator = ", "},
       "{\n \"z\": 1, \n \"a\": {\n  \"y\": [\n   1, \n   {\n    \"b\": 2, \n    \"a\": 1\n   }\n  ], \n  \"x\": null\n }, \n \"k\": []\n}"},
      {{.item_separator = ",", .key_separator = ":", .sort_keys = true},
       R"x({"a":{"x":null,"y":[1,{"a":1,"b":2}]},"k":[],"z":1})x"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_json_dumps(value, c.options), c.expected);
}

TEST(PyJsonDumps, NonFiniteFloatsAndInvalidBytes) {
  JsonArray values{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()};
  // JSON has no such tokens, and a strict reader refuses a text that holds one.
  EXPECT_EQ(py_json_dumps(values), "[null, null, null]");
  // A byte that is not UTF-8 must not leak into the output raw in either mode.
  EXPECT_EQ(py_json_dumps(Json("a\xff")), R"("a\udcff")");
  // The byte 0xff becomes the lone surrogate 0xDC00 + 0xFF = 0xDCFF. A surrogate has no valid
  // UTF-8 form, so it stays an escape even when ensure_ascii is off.
  EXPECT_EQ(py_json_dumps(Json("a\xff"), {.ensure_ascii = false}), R"("a\udcff")");
}

TEST(PyRepr, MatchesReferenceText) {
  for (const auto& c : kReference) EXPECT_EQ(py_repr(parse_json(c.input_json)), c.repr) << c.input_json;
  const TextCase more[] = {
      {R"x("\u0000\u00ff\u0100\ufeff\udbff\udfff")x", R"x('\x00ÿĀ\ufeff\U0010ffff')x"},
      {R"x("\u3000x\u00ad")x", R"x('\u3000x\xad')x"},
  };
  for (const auto& c : more) EXPECT_EQ(py_repr(parse_json(c.input_json)), c.expected) << c.input_json;
}

// A prefix is written only as far as it needs, and is the whole text's prefix wherever it ends:
// inside an escape, a quoted string, a multi-byte character or a number.
TEST(PyReprPrefix, IsThePrefixOfTheWholeText) {
  for (const auto& c : kReference) {
    const Json value = parse_json(c.input_json);
    const std::string whole = py_repr(value);
    // Counted in code points, the unit of max_chars; a byte count would be too large for the rows
    // with non-ASCII text.
    const std::size_t length = utf8_length(whole);
    // Running to length + 1 covers a limit equal to the text's length and one beyond it.
    for (std::size_t max_chars = 0; max_chars <= length + 1; ++max_chars) {
      const PyReprPrefix prefix = py_repr_prefix(value, max_chars);
      EXPECT_EQ(prefix.text, utf8_prefix(whole, max_chars)) << c.input_json << " cut at " << max_chars;
      // A limit that fits the text exactly cuts nothing: for the 14 characters of [[], {}, [{}]],
      // 13 reports a cut, 14 and 15 do not.
      EXPECT_EQ(prefix.cut, max_chars < length) << c.input_json << " cut at " << max_chars;
    }
  }
}

TEST(PyStr, StringsPlainOthersAsRepr) {
  EXPECT_EQ(py_str(Json("it's")), "it's");
  // Only a top-level string loses its quotes; inside a list it is written as its repr.
  EXPECT_EQ(py_str(parse_json(R"(["it's", null])")), R"(["it's", None])");
  EXPECT_EQ(py_str(Json(2.0)), "2.0");
  EXPECT_EQ(py_str(Json(true)), "True");
}

TEST(PyFloatRepr, ShortestRoundTripInReferenceLayout) {
  struct Case {
    double value;
    const char* expected;
  };
  // 9999999999999998.0 and 1e16 lie on either side of the upper switch to an exponent, 0.0001 and
  // 1e-05 on either side of the lower one. The sum 0.1 + 0.2 needs 17 digits to read back as the
  // same double, negative zero keeps its sign, and a one-digit exponent is padded, as in 2.5e-07.
  const Case cases[] = {
      {100.0, "100.0"},   {1e16, "1e+16"},       {9999999999999998.0, "9999999999999998.0"},
      {1e-05, "1e-05"},   {0.0001, "0.0001"},    {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},        {-0.0, "-0.0"},
      {0.0, "0.0"},       {1.5e300, "1.5e+300"}, {-123.456, "-123.456"},
      {2.5e-7, "2.5e-07"}, {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"}, {std::nan(""), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_float_repr(c.value), c.expected);
}

TEST(Truthy, FollowsReferenceRules) {
  EXPECT_FALSE(truthy(Json(nullptr)));
  EXPECT_FALSE(truthy(Json(0)));
  EXPECT_FALSE(truthy(Json(0.0)));
  // Negative zero compares equal to zero, so its sign bit must not make it true.
  EXPECT_FALSE(truthy(Json(-0.0)));
  EXPECT_FALSE(truthy(Json("")));
  EXPECT_FALSE(truthy(JsonArray{}));
  EXPECT_FALSE(truthy(JsonObject{}));
  EXPECT_FALSE(truthy(Json(false)));
  EXPECT_TRUE(truthy(Json(std::nan(""))));
  // Length decides for strings and lists, not content: "0" and [null] each hold one element.
  EXPECT_TRUE(truthy(Json("0")));
  EXPECT_TRUE(truthy(JsonArray{nullptr}));
  EXPECT_TRUE(truthy(Json(static_cast<std::uint64_t>(1))));
}

}  // namespace
}  // namespace host
