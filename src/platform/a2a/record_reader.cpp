#include "platform/a2a/record_reader.hpp"

#include <fmt/format.h>

#include "host/errors.hpp"

namespace a2a {

RecordReader::RecordReader(const host::Json& value, std::string path, std::vector<std::string>& errors)
    : path_(std::move(path)), errors_(errors) {
  if (value.is_object()) {
    object_ = &value.as_object();
  } else {
    errors_.push_back(fmt::format("{}: must be an object", path_.empty() ? "value" : path_));
  }
}

const host::Json* RecordReader::raw(std::string_view key) const {
  return object_ ? host::find(*object_, key) : nullptr;
}

bool RecordReader::has(std::string_view key) const {
  const host::Json* v = raw(key);
  return v && !v->is_null();
}

bool RecordReader::present(std::string_view key) const { return raw(key) != nullptr; }

std::string RecordReader::child(std::string_view key) const {
  return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

std::string RecordReader::child(std::string_view key, std::size_t index) const {
  return fmt::format("{}.{}", child(key), index);
}

void RecordReader::error(std::string_view key, std::string_view message) {
  errors_.push_back(fmt::format("{}: {}", child(key), message));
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

std::string RecordReader::required_string(std::string_view key) {
  if (object_ && !has(key)) {
    error(key, "field required");
    return {};
  }
  return optional_string(key).value_or(std::string{});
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

bool RecordReader::required_bool(std::string_view key) {
  if (object_ && !has(key)) {
    error(key, "field required");
    return false;
  }
  return optional_bool(key).value_or(false);
}

std::optional<std::int64_t> RecordReader::optional_int(std::string_view key) {
  const host::Json* v = raw(key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->as_uint64());
  error(key, "must be an integer");
  return std::nullopt;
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

std::optional<host::JsonArray> RecordReader::optional_array(std::string_view key) {
  const host::Json* v = raw(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_array()) {
    error(key, "must be a list");
    return std::nullopt;
  }
  return v->as_array();
}

std::optional<std::vector<std::string>> RecordReader::optional_string_list(std::string_view key) {
  auto array = optional_array(key);
  if (!array) return std::nullopt;
  std::vector<std::string> out;
  std::size_t i = 0;
  for (const auto& element : *array) {
    if (element.is_string()) {
      out.emplace_back(element.as_string());
    } else {
      errors_.push_back(fmt::format("{}: must be a string", child(key, i)));
    }
    ++i;
  }
  return out;
}

std::vector<std::string> RecordReader::required_string_list(std::string_view key) {
  if (object_ && !has(key)) {
    error(key, "field required");
    return {};
  }
  return optional_string_list(key).value_or(std::vector<std::string>{});
}

void RecordReader::expect_kind(std::string_view kind) {
  auto value = optional_string("kind");
  if (value && *value != kind) error("kind", fmt::format("must be '{}'", kind));
}

host::JsonObject RecordReader::extra(std::initializer_list<std::string_view> known) const {
  host::JsonObject out;
  if (!object_) return out;
  for (const auto& member : *object_) {
    bool is_known = false;
    for (auto k : known) is_known = is_known || member.key() == k;
    if (!is_known) out[member.key()] = member.value();
  }
  return out;
}

void raise_if_invalid(std::string_view record, const std::vector<std::string>& errors) {
  if (errors.empty()) return;
  std::string text = fmt::format("{} validation error{} for {}", errors.size(), errors.size() == 1 ? "" : "s", record);
  for (const auto& e : errors) text += "\n" + e;
  throw host::ValidationError(text);
}

void put_extra(host::JsonObject& out, const host::JsonObject& extra) {
  for (const auto& member : extra)
    if (!out.contains(member.key())) out[member.key()] = member.value();
}

}  // namespace a2a
