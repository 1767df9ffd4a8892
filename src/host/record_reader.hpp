// Reading protocol records out of JSON: every bad field of a record (and of the records inside it)
// is collected, so that one ValidationError names all of them at once. Unknown keys are kept in
// `extra`, so that a record read from a peer writes back unchanged.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"

namespace host {

// How the collected errors are worded: each protocol keeps the wording its callers already match on.
enum class RecordErrorStyle {
  // "<n> validation error(s) for <record>\n<error>\n..."; a top-level non-object reads "value: must be an object".
  counted_lines,
  // "<record>: <error>; <error>"; a top-level non-object reads "must be an object".
  one_line,
};

class RecordReader {
 public:
  // `path` prefixes every error ("message.parts.0.text: ..."); `errors` collects them.
  RecordReader(const Json& value, std::string path, std::vector<std::string>& errors);

  // False (and an error recorded) when the value is not an object.
  bool is_object() const { return object_ != nullptr; }
  const JsonObject* object() const { return object_; }

  // Absent and JSON null both count as missing.
  bool has(std::string_view key) const;
  // Present with any value, null included.
  bool present(std::string_view key) const;
  const Json* raw(std::string_view key) const;

  std::string required_string(std::string_view key);
  std::optional<std::string> optional_string(std::string_view key);
  bool required_bool(std::string_view key);
  std::optional<bool> optional_bool(std::string_view key);
  bool optional_bool(std::string_view key, bool fallback);
  std::optional<std::int64_t> optional_int(std::string_view key);
  JsonObject required_object(std::string_view key);
  std::optional<JsonObject> optional_object(std::string_view key);
  // Point into the read value: valid while it lives.
  const JsonArray* required_array(std::string_view key);
  const JsonArray* optional_array(std::string_view key);
  std::vector<std::string> required_string_list(std::string_view key);
  std::optional<std::vector<std::string>> optional_string_list(std::string_view key);
  // "kind" must be absent or equal `kind`.
  void expect_kind(std::string_view kind);

  // Each element of the list under `key` through `read(element, element_path, errors)`.
  template <class T, class Read>
  std::optional<std::vector<T>> optional_list(std::string_view key, Read read) {
    const JsonArray* array = optional_array(key);
    if (!array) return std::nullopt;
    std::vector<T> out;
    std::size_t i = 0;
    for (const auto& element : *array) out.push_back(read(element, child(key, i++), errors_));
    return out;
  }
  template <class T, class Read>
  std::vector<T> required_list(std::string_view key, Read read) {
    if (!has(key)) {
      if (object_) error(key, "field required");
      return {};
    }
    return optional_list<T>(key, read).value_or(std::vector<T>{});
  }

  // The members whose keys are not in `known`, in their order.
  JsonObject extra(std::initializer_list<std::string_view> known) const;

  // The path of a child value ("<path>.<key>" or "<path>.<key>.<index>").
  std::string child(std::string_view key) const;
  std::string child(std::string_view key, std::size_t index) const;
  void error(std::string_view key, std::string_view problem);
  std::vector<std::string>& errors() { return errors_; }

 private:
  bool missing_required(std::string_view key);

  const JsonObject* object_ = nullptr;
  std::string path_;
  std::vector<std::string>& errors_;
};

// Throws ValidationError listing `errors`, worded in `style`, when there are any.
void raise_if_invalid(RecordErrorStyle style, std::string_view record, const std::vector<std::string>& errors);

// Runs a record's reader, `read(value, path, errors)`, on `value` and raises for everything it found wrong.
template <class T, class Read>
T read_record(RecordErrorStyle style, std::string_view record, const Json& value, Read read) {
  std::vector<std::string> errors;
  if (!value.is_object()) {
    errors.emplace_back(style == RecordErrorStyle::counted_lines ? "value: must be an object" : "must be an object");
    raise_if_invalid(style, record, errors);
  }
  T out = read(value, std::string(), errors);
  raise_if_invalid(style, record, errors);
  return out;
}

// Writes `value` under `key` when it is set.
template <class T>
void put_if(JsonObject& out, std::string_view key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}
void put_if(JsonObject& out, std::string_view key, const std::optional<std::vector<std::string>>& value);
// Extra members go last and never replace a modelled one.
void put_extra(JsonObject& out, const JsonObject& extra);

}  // namespace host
