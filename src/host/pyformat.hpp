// Text forms that must match what the reference behaviour (a dynamic language's repr/str, its
// JSON encoder and its float formatting) writes, byte for byte, because outputs and logs fix them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "host/json.hpp"

namespace host {

// repr() of the equivalent dict/list/str/int/float/bool/None: {'a': [1, 2.0, None, True]}.
// Strings use single quotes unless they contain ' and no ", with repr's escapes (\n, \\, \x07,
// \u200b, \U0001f600 for non-printable characters; printable non-ASCII kept as is).
std::string py_repr(const Json& value);
// repr() of one string.
std::string py_repr_string(std::string_view text);
// The first `max_chars` characters (code points) of py_repr(value), and whether the text goes on
// past them. Only as much of the text is written as that needs, so that a preview of a large
// value costs its preview (a string's quote is still chosen by a scan of the whole string).
struct PyReprPrefix {
  std::string text;
  bool cut = false;
};
PyReprPrefix py_repr_prefix(const Json& value, std::size_t max_chars);
// str(): a string as its plain text, every other value as its repr.
std::string py_str(const Json& value);
// repr() of a float: the shortest text that reads back as the same double, with ".0" for integral
// values and an exponent outside 1e-4 <= |x| < 1e16: "100.0", "0.1", "1e+16", "1e-05", "inf", "nan".
std::string py_float_repr(double value);

struct PyJsonOptions {
  // Pretty-printing: members on their own lines, indented by this many blanks per level.
  std::optional<int> indent;
  // Non-ASCII written as \uXXXX (surrogate pairs above U+FFFF) when true, as UTF-8 when false.
  bool ensure_ascii = true;
  // Item and key separators; unset means ", " / ": " without indent and "," / ": " with it.
  std::optional<std::string> item_separator;
  std::optional<std::string> key_separator;
  bool sort_keys = false;
};

// The exact text of json.dumps(value, indent=..., ensure_ascii=..., separators=..., sort_keys=...).
// Floats are written as py_float_repr; a non-finite one as null, as JSON has no token for it. A
// value nested deeper than JSON_MAX_DEPTH levels, which no reader of the library would take back,
// raises host::ValueError.
std::string py_json_dumps(const Json& value, const PyJsonOptions& options = {});
// The same text appended to `out`, for a value that sits `outer_levels` levels deep in the text
// written around it (those count towards the bound); and a string's text alone (only
// `ensure_ascii` applies).
void py_json_dumps_into(std::string& out, const Json& value, const PyJsonOptions& options = {},
                        std::size_t outer_levels = 0);
void py_json_object_into(std::string& out, const JsonObject& value, const PyJsonOptions& options = {},
                         std::size_t outer_levels = 0);
void py_json_string_into(std::string& out, std::string_view text, const PyJsonOptions& options = {});

// Truthiness: null, false, 0, 0.0, "", [] and {} are false; everything else (NaN too) is true.
bool truthy(const Json& value) noexcept;

}  // namespace host
