// JSON values of the library: Boost.JSON's value, object and array (objects keep insertion order),
// plus the few helpers every layer wants (parse with a readable error, compact text, typed lookups).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

namespace host {

using Json = boost::json::value;
using JsonObject = boost::json::object;
using JsonArray = boost::json::array;
using JsonString = boost::json::string;

// The deepest nesting of arrays and objects in JSON that the library reads and writes (a top-level
// array holding an object is two levels). A real peer's message stays far below it (a JSON-RPC
// envelope around a tool's schema nested a dozen objects deep is under fifty levels); the bound is
// the binary storage form's, so both forms of a stored value keep the same values; and it keeps
// every walk through a value that recurses (writers, copies, comparisons) well within its stack.
inline constexpr std::size_t JSON_MAX_DEPTH = 256;
// What a writer raises for a value nested deeper: host::ValueError("Value nested deeper than 256
// levels").
[[noreturn]] void raise_nested_too_deep();

// Parses one JSON text (surrounding white space allowed), at most JSON_MAX_DEPTH levels deep.
// Malformed input raises host::ValueError whose message names the problem and the character
// offset, e.g. "Invalid JSON: syntax error (char 3)". A number beyond a double's range (1e400) is
// read as an infinity: has_non_finite_number() tells a reader that must refuse it.
Json parse_json(std::string_view text);
// Like parse_json, but the text must hold an object; anything else raises host::ValueError.
JsonObject parse_json_object(std::string_view text);
// Compact JSON text: no blanks, members in stored order, UTF-8 kept, floats in their shortest
// round-trip form (2.5, 1e+16), a non-finite one as null; the text py_json_dumps gives with
// ensure_ascii off and the separators "," and ":". A value nested deeper than JSON_MAX_DEPTH
// levels raises host::ValueError: no reader would take the text back.
std::string to_json_text(const Json& value);
// The same text appended to `out`, for a value `outer_levels` deep in the text around it (those
// count towards the bound); and a string's text alone (quoted and escaped).
void append_json_text(std::string& out, const Json& value, std::size_t outer_levels = 0);
void append_json_text(std::string& out, const JsonObject& value, std::size_t outer_levels = 0);
void append_json_string(std::string& out, std::string_view text);

// The member `key` of `object`, or nullptr when absent.
const Json* find(const JsonObject& object, std::string_view key);
Json* find(JsonObject& object, std::string_view key);
// Walks nested objects along `path`; nullptr when a step is missing or not an object.
const Json* find_path(const Json& value, std::initializer_list<std::string_view> path);

// Typed reads with a fallback used when the member is missing, null or of another kind.
// get_or<std::int64_t> accepts any integral number and a double with an integral value;
// get_or<double> accepts any number.
template <class T>
T get_or(const JsonObject& object, std::string_view key, T fallback);
template <>
std::string get_or<std::string>(const JsonObject& object, std::string_view key, std::string fallback);
template <>
std::int64_t get_or<std::int64_t>(const JsonObject& object, std::string_view key, std::int64_t fallback);
template <>
double get_or<double>(const JsonObject& object, std::string_view key, double fallback);
template <>
bool get_or<bool>(const JsonObject& object, std::string_view key, bool fallback);

inline std::string get_string(const JsonObject& object, std::string_view key, std::string fallback = {}) {
  return get_or<std::string>(object, key, std::move(fallback));
}
inline std::int64_t get_int(const JsonObject& object, std::string_view key, std::int64_t fallback = 0) {
  return get_or<std::int64_t>(object, key, fallback);
}
inline bool get_bool(const JsonObject& object, std::string_view key, bool fallback = false) {
  return get_or<bool>(object, key, fallback);
}

// Recursively merges `source` into `target`: where both hold an object under the same key they are
// merged, otherwise the source's value replaces (or is appended after) the target's.
void deep_merge(JsonObject& target, const JsonObject& source);

// True when `value` holds an infinite or NaN number anywhere: JSON text cannot carry one.
bool has_non_finite_number(const Json& value) noexcept;

// The text of a string value as a view (empty view for non-strings).
std::string_view as_string_view(const Json& value) noexcept;

}  // namespace host
