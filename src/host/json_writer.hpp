// Compact JSON text written straight into a string, and the two sinks a record's one field mapping
// is written against, so the same mapping gives both its value (JsonObjectFields) and its text
// (JsonTextFields) without a value built on the way to the wire:
//
//   template <class Fields>
//   void map_fields(const Point& p, Fields& f) { f.put("x", p.x); f.put_if("label", p.label); }
//
// The text is byte for byte what to_json_text gives for the value the same mapping builds; like
// it, the writer refuses (host::ValueError) to nest deeper than JSON_MAX_DEPTH levels, counting
// its own levels and those of the values written inside them.
//
// Threads: a writer or a sink belongs to the one call that writes with it; nothing is shared.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"

namespace host {

class JsonTextWriter {
 public:
  explicit JsonTextWriter(std::string& out) noexcept : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // A member's key; its value follows.
  void key(std::string_view name);
  void string(std::string_view text);
  void boolean(bool value);
  void integer(std::int64_t value);
  void null();
  void value(const Json& value);
  void object(const JsonObject& value);

 private:
  void item() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
  }
  void open(char c) {
    if (levels_ >= JSON_MAX_DEPTH) raise_nested_too_deep();
    item();
    out_.push_back(c);
    need_comma_ = false;
    ++levels_;
  }
  void close(char c) {
    out_.push_back(c);
    need_comma_ = true;
    --levels_;
  }

  std::string& out_;
  bool need_comma_ = false;
  std::size_t levels_ = 0;   // containers open around what is written next
};

class JsonObjectFields;
class JsonTextFields;

// A record with a mapping of its own, written as a member's value: it has
// `void write_json(host::JsonTextWriter&, const R&)` (found by argument-dependent lookup) for the
// text, and a `to_json()` member or a `to_json(const R&)` function for the value.
template <class R>
concept JsonRecord = requires(const R& r, JsonTextWriter& w) {
  write_json(w, r);
};

class JsonObjectFields {
 public:
  void put(std::string_view key, std::string_view text) { out_[key] = text; }
  void put(std::string_view key, const char* text) { out_[key] = std::string_view(text); }
  void put(std::string_view key, const std::string& text) { out_[key] = std::string_view(text); }
  void put(std::string_view key, bool value) { out_[key] = value; }
  void put(std::string_view key, std::int64_t value) { out_[key] = value; }
  void put(std::string_view key, std::nullptr_t) { out_[key] = nullptr; }
  void put(std::string_view key, const Json& value) { out_[key] = value; }
  void put(std::string_view key, Json&& value) { out_[key] = std::move(value); }
  void put(std::string_view key, const JsonObject& value) { out_[key] = value; }
  template <JsonRecord R>
  void put(std::string_view key, const R& record) {
    out_[key] = value_of(record);
  }
  void put(std::string_view key, const std::vector<std::string>& items) {
    JsonArray array;
    array.reserve(items.size());
    for (const std::string& item : items) array.emplace_back(std::string_view(item));
    out_[key] = std::move(array);
  }
  template <JsonRecord T>
  void put(std::string_view key, const std::vector<T>& items) {
    JsonArray array;
    array.reserve(items.size());
    for (const T& item : items) array.emplace_back(value_of(item));
    out_[key] = std::move(array);
  }
  template <class T>
  void put_if(std::string_view key, const std::optional<T>& value) {
    if (value) put(key, *value);
  }
  // A nested object without a record type of its own: `map` writes its fields.
  template <class F>
  void put_object(std::string_view key, F map) {
    JsonObjectFields nested;
    map(nested);
    out_[key] = nested.take();
  }

  JsonObject take() { return std::move(out_); }

 private:
  template <class R>
  static Json value_of(const R& record) {
    if constexpr (requires { record.to_json(); }) {
      return record.to_json();
    } else {
      return to_json(record);
    }
  }

  JsonObject out_;
};

class JsonTextFields {
 public:
  explicit JsonTextFields(JsonTextWriter& writer) noexcept : w_(writer) {}

  void put(std::string_view key, std::string_view text) { w_.key(key), w_.string(text); }
  void put(std::string_view key, const char* text) { put(key, std::string_view(text)); }
  void put(std::string_view key, const std::string& text) { put(key, std::string_view(text)); }
  void put(std::string_view key, bool value) { w_.key(key), w_.boolean(value); }
  void put(std::string_view key, std::int64_t value) { w_.key(key), w_.integer(value); }
  void put(std::string_view key, std::nullptr_t) { w_.key(key), w_.null(); }
  void put(std::string_view key, const Json& value) { w_.key(key), w_.value(value); }
  void put(std::string_view key, const JsonObject& value);
  template <JsonRecord R>
  void put(std::string_view key, const R& record) {
    w_.key(key);
    write_json(w_, record);
  }
  void put(std::string_view key, const std::vector<std::string>& items);
  template <JsonRecord T>
  void put(std::string_view key, const std::vector<T>& items) {
    w_.key(key);
    w_.begin_array();
    for (const T& item : items) write_json(w_, item);
    w_.end_array();
  }
  template <class T>
  void put_if(std::string_view key, const std::optional<T>& value) {
    if (value) put(key, *value);
  }
  template <class F>
  void put_object(std::string_view key, F map) {
    w_.key(key);
    w_.begin_object();
    map(*this);
    w_.end_object();
  }

 private:
  JsonTextWriter& w_;
};

// A record's object through its mapping, as either form.
template <class R, class Map>
JsonObject mapped_object(const R& record, Map map) {
  JsonObjectFields fields;
  map(record, fields);
  return fields.take();
}
template <class R, class Map>
void write_mapped_object(JsonTextWriter& w, const R& record, Map map) {
  w.begin_object();
  JsonTextFields fields(w);
  map(record, fields);
  w.end_object();
}

}  // namespace host
