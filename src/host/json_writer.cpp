/*
 * Writes scalars, keys and whole JSON values into the caller's string, with item() placing the
 * comma before each element.
 */
#include "host/json_writer.hpp"

#include <charconv>

namespace host {

void JsonTextWriter::key(std::string_view name) {
  item();
  append_json_string(out_, name);
  out_.push_back(':');
  // Clears the flag item() has just set, or the value would get a comma after the colon.
  need_comma_ = false;
}

void JsonTextWriter::string(std::string_view text) {
  item();
  append_json_string(out_, text);
}

void JsonTextWriter::boolean(bool value) {
  item();
  out_ += value ? "true" : "false";
}

void JsonTextWriter::integer(std::int64_t value) {
  item();
  // The longest int64 text, -9223372036854775808, takes 20 characters.
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
}

void JsonTextWriter::null() {
  item();
  out_ += "null";
}

void JsonTextWriter::value(const Json& value) {
  item();
  // Passing levels_ makes the containers already open count towards the bound.
  append_json_text(out_, value, levels_);
}

void JsonTextWriter::object(const JsonObject& value) {
  item();
  append_json_text(out_, value, levels_);
}

void JsonTextFields::put(std::string_view key, const JsonObject& value) {
  w_.key(key);
  w_.object(value);
}

void JsonTextFields::put(std::string_view key, const std::vector<std::string>& items) {
  w_.key(key);
  w_.begin_array();
  for (const std::string& item : items) w_.string(item);
  w_.end_array();
}

}  // namespace host
