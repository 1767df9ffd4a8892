// Checking tool input against a tool's argument schema (JSON Schema).
//
// Covers what argument schemas use: "type" (one or a list), "enum", "const", "properties",
// "required", "additionalProperties", "items" (one schema or a tuple), "prefixItems",
// "minItems"/"maxItems", "minLength"/"maxLength" (in code points), "pattern", "minimum",
// "maximum", "exclusiveMinimum", "exclusiveMaximum", "anyOf", "oneOf", "allOf", "not", and
// "$ref" to "#/..." inside the same schema. Other keywords ("format", "description", ...) are
// accepted and ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"

namespace langchain_core {

struct SchemaError {
  std::string path;  // dotted location, e.g. "items.0.name"; empty for the value itself
  std::string message;
  friend bool operator==(const SchemaError&, const SchemaError&) = default;
};

// host::ValueError naming the tool and the field when `schema` cannot be an argument schema: a
// "type" that is not one of JSON Schema's seven names (or a list of them), "properties" that is
// not a map of schemas, "required" that is not a list of names, "items" that is not a schema or
// a list of them; nested properties and items are checked the same way. A schema the validator
// could not read would otherwise let any input through and reach the model as it is.
void check_args_schema(std::string_view tool_name, const host::JsonObject& schema);

// Every problem of `value` against `schema`, in document order; empty when it conforms.
std::vector<SchemaError> validate_json_schema(const host::JsonObject& schema, const host::Json& value);

// Adds the "default" of every property that `value` lacks, also inside nested objects that are
// present.
void apply_schema_defaults(const host::JsonObject& schema, host::JsonObject& value);

// "<n> validation error(s) for <title>" followed by each error as a location line and an
// indented message line.
std::string format_schema_errors(std::string_view title, const std::vector<SchemaError>& errors);

}  // namespace langchain_core
