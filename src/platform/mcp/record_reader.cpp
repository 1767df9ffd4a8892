/*
 * Takes one JSON value apart field by field without stopping at the first bad one. The constructor
 * keeps a pointer into the value when it is an object, and the readers look keys up through raw(),
 * which yields nothing while that pointer is null. A bad field adds a line to the caller's error
 * list and gives back an empty placeholder, so what was read counts only once raise_if_invalid()
 * has found the list empty. Neither the value nor the list is copied, so both must outlive the
 * reader.
 */
#include "platform/mcp/record_reader.hpp"

#include <algorithm>

#include "host/errors.hpp"

namespace mcp::detail {

RecordReader::RecordReader(const host::Json& value, std::string path, std::vector<std::string>& errors)
    : path_(std::move(path)), errors_(errors) {
  if (value.is_object()) {
    object_ = &value.as_object();
  } else {
    // A reader at the root has no path to name, so the text is just "must be an object"; one at
    // "content.0" gives "content.0: must be an object".
    errors_.push_back((path_.empty() ? std::string() : path_ + ": ") + "must be an object");
  }
}

std::string RecordReader::child(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

std::string RecordReader::child(std::string_view key, std::size_t index) const {
  return child(key) + "." + std::to_string(index);
}

void RecordReader::error(std::string_view key, std::string_view problem) {
  errors_.push_back(child(key) + ": " + std::string(problem));
}

const host::Json* RecordReader::raw(std::string_view key) const {
  return object_ ? host::find(*object_, key) : nullptr;
}

bool RecordReader::has(std::string_view key) const {
  const host::Json* v = raw(key);
  return v && !v->is_null();
}

std::string RecordReader::required_string(std::string_view key) {
  // The constructor has already reported a value that is no object; a "field required" for each
  // key would only repeat it.
  if (!object_) return {};
  const host::Json* v = raw(key);
  if (!v || v->is_null()) {
    error(key, "field required");
    return {};
  }
  if (!v->is_string()) {
    error(key, "must be a string");
    return {};
  }
  return std::string(v->as_string());
}

std::optional<std::string> RecordReader::optional_string(std::string_view key) {
  const host::Json* v = raw(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    error(key, "must be a string");
    return std::nullopt;
  }
  return std::string(v->as_string());
}

std::optional<bool> RecordReader::optional_bool(std::string_view key) {
  const host::Json* v = raw(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_bool()) {
    error(key, "must be a boolean");
    return std::nullopt;
  }
  return v->as_bool();
}

// A value of the wrong type gives the fallback too, but leaves its error in the list.
bool RecordReader::optional_bool(std::string_view key, bool fallback) {
  return optional_bool(key).value_or(fallback);
}

std::optional<std::int64_t> RecordReader::optional_int(std::string_view key) {
  const host::Json* v = raw(key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  if (v->is_double() && v->as_double() == static_cast<double>(static_cast<std::int64_t>(v->as_double())))
    return static_cast<std::int64_t>(v->as_double());
  error(key, "must be an integer");
  return std::nullopt;
}

host::JsonObject RecordReader::required_object(std::string_view key) {
  if (!object_) return {};
  const host::Json* v = raw(key);
  if (!v || v->is_null()) {
    error(key, "field required");
    return {};
  }
  if (!v->is_object()) {
    error(key, "must be an object");
    return {};
  }
  return v->as_object();
}

std::optional<host::JsonObject> RecordReader::optional_object(std::string_view key) {
  const host::Json* v = raw(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_object()) {
    error(key, "must be an object");
    return std::nullopt;
  }
  return v->as_object();
}

// nullptr means missing, null or of the wrong type; an empty list gives a valid pointer. The
// pointer leads into the value being read, unlike the copies that the string and object readers
// return.
const host::JsonArray* RecordReader::required_array(std::string_view key) {
  if (!object_) return nullptr;
  const host::Json* v = raw(key);
  if (!v || v->is_null()) {
    error(key, "field required");
    return nullptr;
  }
  if (!v->is_array()) {
    error(key, "must be a list");
    return nullptr;
  }
  return &v->as_array();
}

const host::JsonArray* RecordReader::optional_array(std::string_view key) {
  const host::Json* v = raw(key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) {
    error(key, "must be a list");
    return nullptr;
  }
  return &v->as_array();
}

// Unknown members are no error here, and those holding null are kept too: with "name" known,
// {"name": "a", "x": null} gives {"x": null}.
host::JsonObject RecordReader::extra(std::initializer_list<std::string_view> known) const {
  host::JsonObject out;
  if (!object_) return out;
  for (const auto& member : *object_) {
    std::string_view key = member.key();
    if (std::find(known.begin(), known.end(), key) == known.end()) out.emplace(key, member.value());
  }
  return out;
}

void raise_if_invalid(std::string_view record, const std::vector<std::string>& errors) {
  if (errors.empty()) return;
  std::string text(record);
  text += ": ";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) text += "; ";
    text += errors[i];
  }
  throw host::ValidationError(text);
}

}  // namespace mcp::detail
