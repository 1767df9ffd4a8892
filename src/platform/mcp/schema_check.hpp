// Checks tool arguments against the JSON Schema a tool declares. The subset tool schemas use:
// "type" (one or a list), "enum", "const", "properties", "required", "additionalProperties"
// (false or a schema), "items", "minimum"/"maximum", "minLength"/"maxLength", "anyOf"/"oneOf".
// Keywords outside it are ignored, as a validator must for unknown keywords.
#pragma once

#include <string>
#include <vector>

#include "host/json.hpp"

namespace mcp {

// The problems found, each as "<path>: <problem>" ("unit: 'kelvin' is not one of ['C', 'F']");
// empty when the value fits the schema.
std::vector<std::string> check_against_schema(const host::JsonObject& schema, const host::Json& value);

}  // namespace mcp
