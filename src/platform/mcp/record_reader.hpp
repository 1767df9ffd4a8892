// Reads protocol records out of JSON and collects every bad field, so that one ValidationError
// names all of them ("Tool: inputSchema: field required; name: must be a string").
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"

namespace mcp::detail {

class RecordReader {
 public:
  // `path` prefixes the errors of this record ("content.0.text"); `errors` collects them.
  RecordReader(const host::Json& value, std::string path, std::vector<std::string>& errors);

  bool ok() const { return object_ != nullptr; }
  // Present and not null.
  bool has(std::string_view key) const;
  const host::Json* raw(std::string_view key) const;

  std::string required_string(std::string_view key);
  std::optional<std::string> optional_string(std::string_view key);
  bool optional_bool(std::string_view key, bool fallback);
  std::optional<bool> optional_bool(std::string_view key);
  std::optional<std::int64_t> optional_int(std::string_view key);
  host::JsonObject required_object(std::string_view key);
  std::optional<host::JsonObject> optional_object(std::string_view key);
  const host::JsonArray* required_array(std::string_view key);
  const host::JsonArray* optional_array(std::string_view key);

  // The path of a child value ("<path>.<key>" or "<path>.<key>.<index>").
  std::string child(std::string_view key) const;
  std::string child(std::string_view key, std::size_t index) const;
  std::vector<std::string>& errors() { return errors_; }
  void error(std::string_view key, std::string_view problem);

  // The members whose keys are not among `known`, in order: kept so that a record round-trips.
  host::JsonObject extra(std::initializer_list<std::string_view> known) const;

 private:
  const host::JsonObject* object_ = nullptr;
  std::string path_;
  std::vector<std::string>& errors_;
};

// Throws host::ValidationError "<record>: <error>; <error>" when `errors` is not empty.
void raise_if_invalid(std::string_view record, const std::vector<std::string>& errors);

// Reads a record with T::read(value, path, errors) and validates it.
template <class T>
T read_record(const host::Json& value, std::string_view record) {
  std::vector<std::string> errors;
  T out = T::read(value, "", errors);
  raise_if_invalid(record, errors);
  return out;
}

}  // namespace mcp::detail
