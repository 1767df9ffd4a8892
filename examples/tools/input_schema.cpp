#include "examples/tools/input_schema.hpp"

#include <algorithm>
#include <utility>

namespace tavren_agents::examples::tools {

namespace {

host::JsonObject sorted(host::JsonObject object) {
  std::vector<std::pair<std::string, host::Json>> entries;
  for (auto& entry : object) entries.emplace_back(std::string(entry.key()), std::move(entry.value()));
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  host::JsonObject out;
  for (auto& [key, value] : entries) out[key] = std::move(value);
  return out;
}

}  // namespace

std::string field_title(std::string_view name) {
  std::string out;
  bool word_start = true;
  for (char ch : name) {
    if (ch == '_') {
      out += ' ';
      word_start = true;
      continue;
    }
    if (word_start && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    out += ch;
    word_start = false;
  }
  return out;
}

host::JsonObject record_schema(std::string_view title, std::optional<std::string_view> description,
                               const std::vector<SchemaField>& fields) {
  host::JsonObject properties;
  host::JsonArray required;
  for (const SchemaField& field : fields) {
    host::JsonObject property = field.type;
    property["title"] = field_title(field.name);
    if (field.description) property["description"] = *field.description;
    if (field.default_value) {
      if (field.default_in_schema) property["default"] = *field.default_value;
    } else
      required.emplace_back(field.name);
    properties[field.name] = sorted(std::move(property));
  }
  host::JsonObject schema;
  if (description) schema["description"] = *description;
  schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  schema["title"] = title;
  schema["type"] = "object";
  return schema;
}

host::JsonObject string_type() { return {{"type", "string"}}; }
host::JsonObject integer_type() { return {{"type", "integer"}}; }
host::JsonObject integer_type(std::optional<std::int64_t> minimum, std::optional<std::int64_t> maximum) {
  host::JsonObject type = integer_type();
  if (minimum) type["minimum"] = *minimum;
  if (maximum) type["maximum"] = *maximum;
  return type;
}
host::JsonObject number_type() { return {{"type", "number"}}; }
host::JsonObject string_list_type() { return {{"items", {{"type", "string"}}}, {"type", "array"}}; }

}  // namespace tavren_agents::examples::tools
