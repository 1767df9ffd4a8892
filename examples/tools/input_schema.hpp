// The argument schemas of the example tools, in the form a record-validation facility gives for
// a record: {"description", "properties", "required", "title", "type": "object"}, each property
// with its "title" (the field name in words: "pr_numbers" -> "Pr Numbers"), its type keywords,
// its description and its default. Keys are sorted within each property, as such generators do,
// while the properties keep their declaration order, which is the order the model reads them in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"

namespace tavren_agents::examples::tools {

struct SchemaField {
  std::string name;
  // The type keywords: {"type": "integer", "minimum": 1}, {"items": {...}, "type": "array"}, or
  // {} for a field that takes any value.
  host::JsonObject type;
  std::optional<std::string> description;
  // Absent makes the field required.
  std::optional<host::Json> default_value;
  // False for a default made fresh per call (a list, say): the field is optional and the schema
  // shows no "default"; the tool fills it in itself.
  bool default_in_schema = true;
};

host::JsonObject record_schema(std::string_view title, std::optional<std::string_view> description,
                               const std::vector<SchemaField>& fields);

// "datetime_format" -> "Datetime Format".
std::string field_title(std::string_view name);

// Type keywords of the common field kinds.
host::JsonObject string_type();
host::JsonObject integer_type();
host::JsonObject integer_type(std::optional<std::int64_t> minimum, std::optional<std::int64_t> maximum);
host::JsonObject number_type();
host::JsonObject string_list_type();

}  // namespace tavren_agents::examples::tools
