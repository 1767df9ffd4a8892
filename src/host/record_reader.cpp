/*
 * Reads typed fields out of a JSON object and appends each problem to an error list shared with
 * the caller, so that reading goes on after a bad field. The optional readers look a key up
 * through raw(): an absent or null value gives an empty result silently, a value of the wrong type
 * gives an empty result and an error. The required readers ask missing_required() first and then
 * hand over to the optional ones, so one bad field is reported once. Because a failed read still
 * returns a plain empty value, results count only once raise_if_invalid() has passed the list.
 */
#include "host/record_reader.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "host/errors.hpp"

namespace host {

// The reader keeps a pointer into `value` and a reference to `errors`, so both must outlive it.
// For a value that is not an object, object_ stays null and every later lookup finds nothing.
RecordReader::RecordReader(const Json& value, std::string path, std::vector<std::string>& errors)
    : path_(std::move(path)), errors_(errors) {
  if (value.is_object()) {
    object_ = &value.as_object();
  } else {
    errors_.push_back(path_.empty() ? std::string("must be an object") : path_ + ": must be an object");
  }
}

// Null stands both for an absent key and for a value that was not an object; a JSON null that is
// present comes back as a pointer to it.
const Json* RecordReader::raw(std::string_view key) const { return object_ ? find(*object_, key) : nullptr; }

bool RecordReader::has(std::string_view key) const {
  const Json* v = raw(key);
  return v && !v->is_null();
}

bool RecordReader::present(std::string_view key) const { return raw(key) != nullptr; }

// At the top level the path is empty and the key stands alone, without a leading dot: "tags", and
// with an index "tags.1".
std::string RecordReader::child(std::string_view key) const {
  return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

std::string RecordReader::child(std::string_view key, std::size_t index) const {
  return fmt::format("{}.{}", child(key), index);
}

void RecordReader::error(std::string_view key, std::string_view problem) {
  errors_.push_back(fmt::format("{}: {}", child(key), problem));
}

// A value that is not an object already has its one error; its fields add none.
bool RecordReader::missing_required(std::string_view key) {
  if (!object_) return true;
  if (has(key)) return false;
  error(key, "field required");
  return true;
}

std::optional<std::string> RecordReader::optional_string(std::string_view key) {
  const Json* v = raw(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    error(key, "must be a string");
    return std::nullopt;
  }
  return std::string(v->as_string());
}

std::string RecordReader::required_string(std::string_view key) {
  if (missing_required(key)) return {};
  // A value of the wrong type has had its error recorded by optional_string, so the empty string
  // only lets the caller carry on.
  return optional_string(key).value_or(std::string{});
}

std::optional<bool> RecordReader::optional_bool(std::string_view key) {
  const Json* v = raw(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_bool()) {
    error(key, "must be a boolean");
    return std::nullopt;
  }
  return v->as_bool();
}

// The fallback also replaces a value of the wrong type, but the error recorded for it still
// stands.
bool RecordReader::optional_bool(std::string_view key, bool fallback) { return optional_bool(key).value_or(fallback); }

bool RecordReader::required_bool(std::string_view key) {
  if (missing_required(key)) return false;
  return optional_bool(key).value_or(false);
}

std::optional<std::int64_t> RecordReader::optional_int(std::string_view key) {
  const Json* v = raw(key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  // Compared as unsigned, before the cast: 9223372036854775807 passes, and 9223372036854775808
  // falls through to the error.
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->as_uint64());
  // Some peers write whole numbers as 3.0; anything past the 64-bit range is refused, not wrapped.
  if (v->is_double()) {
    double d = v->as_double();
    // The upper bound is strict because 2^63 is exact as a double but one more than INT64_MAX,
    // while -2^63 itself fits. Converting a double outside this range would be undefined
    // behaviour. The isfinite test is needed for clarity of the range only; trunc is what refuses
    // 3.5.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return static_cast<std::int64_t>(d);
  }
  error(key, "must be an integer");
  return std::nullopt;
}

std::optional<JsonObject> RecordReader::optional_object(std::string_view key) {
  const Json* v = raw(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_object()) {
    error(key, "must be an object");
    return std::nullopt;
  }
  // This is a copy, so unlike the pointer from optional_array it does not depend on the read value
  // staying alive.
  return v->as_object();
}

JsonObject RecordReader::required_object(std::string_view key) {
  if (missing_required(key)) return {};
  return optional_object(key).value_or(JsonObject{});
}

const JsonArray* RecordReader::optional_array(std::string_view key) {
  const Json* v = raw(key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) {
    error(key, "must be a list");
    return nullptr;
  }
  return &v->as_array();
}

const JsonArray* RecordReader::required_array(std::string_view key) {
  if (missing_required(key)) return nullptr;
  return optional_array(key);
}

std::optional<std::vector<std::string>> RecordReader::optional_string_list(std::string_view key) {
  const JsonArray* array = optional_array(key);
  if (!array) return std::nullopt;
  std::vector<std::string> out;
  std::size_t i = 0;
  for (const auto& element : *array) {
    if (element.is_string()) {
      out.emplace_back(element.as_string());
    } else {
      // A bad element is left out, so `out` can be shorter than the list. The index still counts
      // every element: ["x", 1] under "tags" reports "tags.1".
      errors_.push_back(fmt::format("{}: must be a string", child(key, i)));
    }
    ++i;
  }
  return out;
}

std::vector<std::string> RecordReader::required_string_list(std::string_view key) {
  if (missing_required(key)) return {};
  return optional_string_list(key).value_or(std::vector<std::string>{});
}

void RecordReader::expect_kind(std::string_view kind) {
  // A kind that is not a string gets only the error from optional_string, as `value` is then empty
  // and the comparison is skipped.
  auto value = optional_string("kind");
  if (value && *value != kind) error("kind", fmt::format("must be '{}'", kind));
}

JsonObject RecordReader::extra(std::initializer_list<std::string_view> known) const {
  JsonObject out;
  if (!object_) return out;
  for (const auto& member : *object_) {
    std::string_view key = member.key();
    // Matching is by exact key, so a modelled field left out of `known` would be kept here as an
    // extra too.
    if (std::find(known.begin(), known.end(), key) == known.end()) out.emplace(key, member.value());
  }
  return out;
}

void raise_if_invalid(RecordErrorStyle style, std::string_view record, const std::vector<std::string>& errors) {
  if (errors.empty()) return;
  std::string text;
  if (style == RecordErrorStyle::counted_lines) {
    // The count is of errors, not of fields: a list with two bad elements adds two.
    text = fmt::format("{} validation error{} for {}", errors.size(), errors.size() == 1 ? "" : "s", record);
    for (const auto& e : errors) text += "\n" + e;
  } else {
    text = fmt::format("{}: {}", record, fmt::join(errors, "; "));
  }
  throw ValidationError(text);
}

// A list that is set but empty is written as [], while an unset one leaves `out` untouched.
void put_if(JsonObject& out, std::string_view key, const std::optional<std::vector<std::string>>& value) {
  if (!value) return;
  JsonArray a;
  for (const auto& s : *value) a.emplace_back(s);
  out[key] = std::move(a);
}

void put_extra(JsonObject& out, const JsonObject& extra) {
  for (const auto& member : extra)
    if (!out.contains(member.key())) out.emplace(member.key(), member.value());
}

}  // namespace host
