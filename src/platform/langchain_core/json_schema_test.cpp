/*
 * Pins down what callers can observe of the schema helpers: which errors come back and in what
 * order, how defaults are filled in, and how errors are printed. Schemas and values are JSON texts
 * parsed with Boost.JSON. The tests share no state, so they can run in any order.
 */
#include "platform/langchain_core/json_schema.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace langchain_core {
namespace {

// An empty errors list means that the value must conform.
struct Case {
  const char* schema;
  const char* value;
  std::vector<SchemaError> errors;
};

// Errors are compared as an ordered list: a missing required field comes before errors of present
// properties, and a list's own error before those of its elements. The accented two-letter text
// takes four bytes in UTF-8 yet passes maxLength 3, because length counts code points.
TEST(JsonSchema, ReportsEveryProblemWithItsLocation) {
  const std::vector<Case> cases{
      {R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["a","b"]})", R"({"a":1.5})",
       {{"b", "missing required field"}, {"a", "expected an integer"}}},
      {R"({"type":"object","properties":{"a":{"type":"integer"}}})", R"({"a":2.0})", {}},
      {R"({"type":"object","additionalProperties":false,"properties":{}})", R"({"x":1})",
       {{"x", "unexpected field"}}},
      {R"({"type":"array","items":{"type":"string"},"minItems":3})", R"(["a",1])",
       {{"", "expected at least 3 items"}, {"1", "expected a string"}}},
      {R"({"enum":["a","b","c"]})", R"("d")", {{"", "expected one of 'a', 'b' or 'c'"}}},
      {R"({"type":"string","minLength":2,"maxLength":3,"pattern":"^x"})", R"("éé")",
       {{"", "expected a text matching '^x'"}}},
      {R"({"type":"number","minimum":0,"exclusiveMaximum":10})", R"(10)", {{"", "expected a number less than 10"}}},
      {R"({"type":["string","null"]})", R"(null)", {}},
      {R"({"type":["string","null"]})", R"(true)", {{"", "expected one of the types string, null"}}},
      {R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", R"(1)", {}},
      {R"({"oneOf":[{"type":"number"},{"type":"integer"}]})", R"(1)",
       {{"", "matches more than one of the allowed schemas"}}},
      {R"({"type":"object","properties":{"p":{"$ref":"#/$defs/P"}},"$defs":{"P":{"type":"object","required":["n"]}}})",
       R"({"p":{}})", {{"p.n", "missing required field"}}},
      {R"({"type":"boolean"})", R"(0)", {{"", "expected a boolean"}}},
  };
  for (const auto& c : cases) {
    auto schema = boost::json::parse(c.schema).as_object();
    EXPECT_EQ(validate_json_schema(schema, boost::json::parse(c.value)), c.errors) << c.schema << " / " << c.value;
  }
}

// The reference leads back to itself without reaching another keyword, so the validator must stop
// following it and report nothing.
TEST(JsonSchema, SelfReferencingSchemaTerminates) {
  auto schema = boost::json::parse(R"({"$defs":{"A":{"$ref":"#/$defs/A"}},"$ref":"#/$defs/A"})").as_object();
  EXPECT_TRUE(validate_json_schema(schema, 1).empty());
}

TEST(JsonSchema, DefaultsFillMissingPropertiesOnly) {
  auto schema = boost::json::parse(R"({"type":"object","properties":{
      "units":{"type":"string","default":"metric"},"days":{"type":"integer","default":3},
      "opts":{"type":"object","properties":{"deep":{"default":true}}}}})").as_object();
  host::JsonObject value{{"days", 7}, {"opts", host::JsonObject{}}};
  apply_schema_defaults(schema, value);
  // The present 7 wins over the default 3. Boost.JSON ignores key order when comparing objects.
  EXPECT_EQ(host::Json(value), boost::json::parse(R"({"days":7,"opts":{"deep":true},"units":"metric"})"));
}

TEST(JsonSchema, FormatsErrorsForATitle) {
  // The second error has an empty path, so it prints no location line and no indent.
  EXPECT_EQ(format_schema_errors("add", {{"b", "missing required field"}, {"", "expected an object"}}),
            "2 validation errors for add\nb\n  missing required field\nexpected an object");
}

}  // namespace
}  // namespace langchain_core
