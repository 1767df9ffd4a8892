// Reading protocol records out of JSON: every bad field of a record (and of the records inside it)
// is collected, so one ValidationError names all of them at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"

namespace a2a {

class RecordReader {
 public:
  // `path` prefixes every error ("message.parts.0.text: ...").
  RecordReader(const host::Json& value, std::string path, std::vector<std::string>& errors);

  // False (and an error recorded) when the value is not an object.
  bool is_object() const { return object_ != nullptr; }
  const host::JsonObject* object() const { return object_; }

  // Absent and JSON null both count as missing.
  bool has(std::string_view key) const;
  // Present with any value, null included.
  bool present(std::string_view key) const;
  const host::Json* raw(std::string_view key) const;

  std::string required_string(std::string_view key);
  std::optional<std::string> optional_string(std::string_view key);
  std::optional<bool> optional_bool(std::string_view key);
  bool required_bool(std::string_view key);
  std::optional<std::int64_t> optional_int(std::string_view key);
  std::optional<host::JsonObject> optional_object(std::string_view key);
  std::optional<host::JsonArray> optional_array(std::string_view key);
  std::vector<std::string> required_string_list(std::string_view key);
  std::optional<std::vector<std::string>> optional_string_list(std::string_view key);
  // "kind" must be absent or equal `kind`.
  void expect_kind(std::string_view kind);

  // Each element of the list under `key` through `read(element, element_path, errors)`.
  template <class T, class Read>
  std::optional<std::vector<T>> optional_list(std::string_view key, Read read) {
    const host::Json* v = raw(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_array()) {
      error(key, "must be a list");
      return std::nullopt;
    }
    std::vector<T> out;
    std::size_t i = 0;
    for (const auto& element : v->as_array()) out.push_back(read(element, child(key, i++), errors_));
    return out;
  }
  template <class T, class Read>
  std::vector<T> required_list(std::string_view key, Read read) {
    if (!has(key)) {
      error(key, "field required");
      return {};
    }
    return optional_list<T>(key, read).value_or(std::vector<T>{});
  }

  // The members whose keys are not in `known`, in their order.
  host::JsonObject extra(std::initializer_list<std::string_view> known) const;

  std::string child(std::string_view key) const;
  std::string child(std::string_view key, std::size_t index) const;
  void error(std::string_view key, std::string_view message);
  std::vector<std::string>& errors() { return errors_; }

 private:
  const host::JsonObject* object_ = nullptr;
  std::string path_;
  std::vector<std::string>& errors_;
};

// Throws host::ValidationError listing `errors` when there are any:
// "<n> validation error(s) for <record>\n<error>\n...".
void raise_if_invalid(std::string_view record, const std::vector<std::string>& errors);

// Runs a record's reader on `value` and raises for everything it found wrong.
template <class T, class Read>
T read_record(std::string_view record, const host::Json& value, Read read) {
  std::vector<std::string> errors;
  T out = read(value, "", errors);
  raise_if_invalid(record, errors);
  return out;
}

// Writes `value` under `key` when it is set.
inline void put_if(host::JsonObject& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}
inline void put_if(host::JsonObject& out, std::string_view key, const std::optional<bool>& value) {
  if (value) out[key] = *value;
}
inline void put_if(host::JsonObject& out, std::string_view key, const std::optional<host::JsonObject>& value) {
  if (value) out[key] = *value;
}
inline void put_if(host::JsonObject& out, std::string_view key, const std::optional<std::vector<std::string>>& value) {
  if (!value) return;
  host::JsonArray a;
  for (const auto& s : *value) a.emplace_back(s);
  out[key] = std::move(a);
}
void put_extra(host::JsonObject& out, const host::JsonObject& extra);

}  // namespace a2a
