// Checks tool arguments against the JSON Schema a tool declares. The subset tool schemas use:
// "type" (one or a list), "enum", "const", "properties", "required", "additionalProperties"
// (false or a schema), "items", "minimum"/"maximum", "minLength"/"maxLength", "anyOf"/"oneOf".
// Keywords outside it are ignored, as a validator must for unknown keywords.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"

namespace mcp {

// The problems found, each as "<path>: <problem>" ("unit: 'kelvin' is not one of ['C', 'F']");
// empty when the value fits the schema.
std::vector<std::string> check_against_schema(const host::JsonObject& schema, const host::Json& value);

// The first `limit` characters of `text` and "..." when there are more: error texts quote what a
// peer sent, which may be megabytes, and must not hand it back whole.
std::string clipped(std::string_view text, std::size_t limit = 100);
// How many problems an error lists; the rest are counted.
inline constexpr std::size_t kProblemsListed = 10;

}  // namespace mcp
