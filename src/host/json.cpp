/*
 * Puts Boost.JSON behind the library's own reading, writing and lookup helpers. Text is parsed
 * under the JSON_MAX_DEPTH bound, and parser errors become ValueErrors that carry an offset.
 * Writing goes the other way through one shared set of compact options, whichever append function
 * is called. Lookups and typed reads answer a missing or unsuitable member with a null pointer or
 * the caller's fallback instead of throwing.
 */
#include "host/json.hpp"

#include <cmath>
#include <limits>

#include <boost/json/parser.hpp>

#include "host/errors.hpp"
#include "host/pyformat.hpp"

namespace host {

void raise_nested_too_deep() {
  throw ValueError("Value nested deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels");
}

Json parse_json(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = JSON_MAX_DEPTH;
  boost::json::parser parser(boost::json::storage_ptr(), options);
  boost::system::error_code ec;
  // write_some stops after the first complete value, so whatever follows is judged below. For "1
  // 2" the blank is skipped, consumed ends at 2 and the error names char 2. Text that ends inside
  // a value, or is empty, sets ec here.
  std::size_t consumed = parser.write_some(text.data(), text.size(), ec);
  if (!ec) {
    // Only white space may follow the value.
    while (consumed < text.size() &&
           (text[consumed] == ' ' || text[consumed] == '\t' || text[consumed] == '\n' || text[consumed] == '\r'))
      ++consumed;
    if (consumed < text.size()) {
      throw ValueError("Invalid JSON: extra data (char " + std::to_string(consumed) + ")");
    }
  }
  if (ec) throw ValueError("Invalid JSON: " + ec.message() + " (char " + std::to_string(consumed) + ")");
  return parser.release();
}

JsonObject parse_json_object(std::string_view text) {
  Json value = parse_json(text);
  if (!value.is_object()) throw ValueError("Invalid JSON: expected an object");
  // as_object() refers into the local value, so without the move the whole object would be copied
  // on return.
  return std::move(value.as_object());
}

const PyJsonOptions& compact_options() {
  // Built once on first use; sharing it keeps the separators and escaping of all append functions
  // the same.
  static const PyJsonOptions options{.indent = std::nullopt, .ensure_ascii = false, .item_separator = ",",
                                     .key_separator = ":", .sort_keys = false};
  return options;
}

std::string to_json_text(const Json& value) {
  std::string out;
  append_json_text(out, value);
  return out;
}

void append_json_text(std::string& out, const Json& value, std::size_t outer_levels) {
  py_json_dumps_into(out, value, compact_options(), outer_levels);
}

void append_json_text(std::string& out, const JsonObject& value, std::size_t outer_levels) {
  py_json_object_into(out, value, compact_options(), outer_levels);
}

void append_json_string(std::string& out, std::string_view text) { py_json_string_into(out, text, compact_options()); }

const Json* find(const JsonObject& object, std::string_view key) { return object.if_contains(key); }
Json* find(JsonObject& object, std::string_view key) { return object.if_contains(key); }

// An empty path yields the address of value itself. A member holding null counts as found, so the
// result may point at a JSON null.
const Json* find_path(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* current = &value;
  for (std::string_view step : path) {
    const JsonObject* object = current->if_object();
    if (!object) return nullptr;
    current = object->if_contains(step);
    if (!current) return nullptr;
  }
  return current;
}

template <>
std::string get_or<std::string>(const JsonObject& object, std::string_view key, std::string fallback) {
  const Json* v = object.if_contains(key);
  if (v && v->is_string()) return std::string(v->get_string());
  return fallback;
}

template <>
std::int64_t get_or<std::int64_t>(const JsonObject& object, std::string_view key, std::int64_t fallback) {
  const Json* v = object.if_contains(key);
  if (!v) return fallback;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    // 18446744073709551615 lies above the int64 maximum and gives the fallback; a bare cast would
    // turn it into -1.
    std::uint64_t u = v->get_uint64();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u)
                                                                                    : fallback;
  }
  if (v->is_double()) {
    // 3.0 reads as 3, while 2.5 gives the fallback. The range test must precede the cast, because
    // converting a double that does not fit is undefined.
    double d = v->get_double();
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return static_cast<std::int64_t>(d);
  }
  return fallback;
}

template <>
double get_or<double>(const JsonObject& object, std::string_view key, double fallback) {
  const Json* v = object.if_contains(key);
  if (!v) return fallback;
  if (v->is_double()) return v->get_double();
  // Integers beyond 2^53 may be rounded to the nearest double.
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return fallback;
}

template <>
bool get_or<bool>(const JsonObject& object, std::string_view key, bool fallback) {
  const Json* v = object.if_contains(key);
  if (v && v->is_bool()) return v->get_bool();
  return fallback;
}

void deep_merge(JsonObject& target, const JsonObject& source) {
  for (const auto& member : source) {
    // Looked up again for each member, since an insertion into target can move its members and
    // leave an earlier pointer dangling.
    Json* existing = target.if_contains(member.key());
    if (existing && existing->is_object() && member.value().is_object()) {
      deep_merge(existing->as_object(), member.value().get_object());
    } else {
      // Arrays are replaced whole, not joined, and a null in source overwrites the old value
      // without removing the key.
      target[member.key()] = member.value();
    }
  }
}

bool has_non_finite_number(const Json& value) noexcept {
  // Walks depth first and stops at the first hit. Each level of nesting costs a stack frame, so
  // the depth of value must stay bounded, as parse_json ensures for what it reads.
  switch (value.kind()) {
    case boost::json::kind::double_: return !std::isfinite(value.get_double());
    case boost::json::kind::array:
      for (const Json& item : value.get_array())
        if (has_non_finite_number(item)) return true;
      return false;
    case boost::json::kind::object:
      for (const auto& member : value.get_object())
        if (has_non_finite_number(member.value())) return true;
      return false;
    default: return false;
  }
}

// The view borrows value's storage and dies with it or with a change to it. An empty string and a
// non-string look alike to the caller.
std::string_view as_string_view(const Json& value) noexcept {
  if (const JsonString* s = value.if_string()) return std::string_view(s->data(), s->size());
  return {};
}

}  // namespace host
