#include "host/pyformat.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include <unicode/uchar.h>

#include "host/unicode.hpp"

namespace host {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

// Printable as repr() decides: everything but the categories Cc, Cf, Cs, Co, Cn, Zl, Zp and
// Zs other than the blank itself.
bool is_printable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// The writers of repr() stop once `out` holds `limit` bytes, leaving out what follows, so that a
// prefix of a large value costs the prefix. Whole code points and escapes are written before each
// check: what is written is always the start of the whole text.
void repr_string_into(std::string& out, std::string_view text, std::size_t limit = SIZE_MAX) {
  // The quote depends on the whole string: a scan, which writes nothing.
  const bool has_double = text.find('"') != std::string_view::npos;
  const bool has_single = !has_double && text.find('\'') != std::string_view::npos;
  const char quote = has_single ? '"' : '\'';
  out.push_back(quote);
  for (std::size_t i = 0; i < text.size() && out.size() < limit;) {
    char32_t c;
    const std::size_t n = utf8_decode_one(text, i, c);
    if (c == static_cast<char32_t>(quote) || c == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (is_printable(c)) {
      out.append(text.substr(i, n));
    } else if (c <= 0xFF) {
      out += "\\x";
      append_hex(out, c, 2);
    } else if (c <= 0xFFFF) {
      out += "\\u";
      append_hex(out, c, 4);
    } else {
      out += "\\U";
      append_hex(out, c, 8);
    }
    i += n;
  }
  if (out.size() < limit) out.push_back(quote);
}

void repr_into(std::string& out, const Json& value, std::size_t limit = SIZE_MAX) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "None";
      break;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "True" : "False";
      break;
    case boost::json::kind::int64:
      out += std::to_string(value.get_int64());
      break;
    case boost::json::kind::uint64:
      out += std::to_string(value.get_uint64());
      break;
    case boost::json::kind::double_:
      out += py_float_repr(value.get_double());
      break;
    case boost::json::kind::string:
      repr_string_into(out, as_string_view(value), limit);
      break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : value.get_array()) {
        if (out.size() >= limit) return;
        if (!first) out += ", ";
        first = false;
        repr_into(out, item, limit);
      }
      if (out.size() < limit) out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (out.size() >= limit) return;
        if (!first) out += ", ";
        first = false;
        repr_string_into(out, std::string_view(member.key()), limit);
        if (out.size() >= limit) return;
        out += ": ";
        repr_into(out, member.value(), limit);
      }
      if (out.size() < limit) out.push_back('}');
      break;
    }
  }
}

// A text from this size on is given its room at once (JsonWriter::string).
constexpr std::size_t kLongJsonText = 4096;

struct JsonWriter {
  const PyJsonOptions& options;
  std::string item_separator;
  std::string key_separator;
  std::string& out;
  // Levels of the enclosing text around the value written (a writer of the caller's own).
  std::size_t outer_levels = 0;

  // What is written must read back: a container past the readers' bound is refused here.
  void enter_container(int depth) const {
    if (outer_levels + static_cast<std::size_t>(depth) >= JSON_MAX_DEPTH) raise_nested_too_deep();
  }

  void newline(int depth) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(std::max(0, *options.indent) * depth), ' ');
  }

  void string(std::string_view text) {
    // A long text is most of what is being written: the room for it, a few escapes and what
    // usually follows is taken at once. Grown by its appends, the string would outgrow a room of
    // the text's size by its closing quote and double: another allocation of twice the text.
    if (text.size() >= kLongJsonText && out.capacity() - out.size() < text.size() + 2)
      out.reserve(out.size() + text.size() + text.size() / 8 + 256);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
        // Runs of plain ASCII are copied in one go.
        std::size_t j = i + 1;
        while (j < text.size()) {
          const auto b = static_cast<unsigned char>(text[j]);
          if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
          ++j;
        }
        out.append(text.substr(i, j - i));
        i = j;
        continue;
      }
      char32_t cp;
      const std::size_t n = utf8_decode_one(text, i, cp);
      switch (cp) {
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\b': out += "\\b"; break;
        case U'\f': out += "\\f"; break;
        default: {
          const bool invalid_byte = cp >= 0xDC80 && cp <= 0xDCFF;
          if (cp < 0x20 || invalid_byte || (options.ensure_ascii && cp >= 0x7F)) {
            if (cp > 0xFFFF) {
              const char32_t v = cp - 0x10000;
              out += "\\u";
              append_hex(out, 0xD800 + (v >> 10), 4);
              out += "\\u";
              append_hex(out, 0xDC00 + (v & 0x3FF), 4);
            } else {
              out += "\\u";
              append_hex(out, cp, 4);
            }
          } else {
            out.append(text.substr(i, n));
          }
        }
      }
      i += n;
    }
    out.push_back('"');
  }

  void value(const Json& v, int depth) {
    switch (v.kind()) {
      case boost::json::kind::null: out += "null"; return;
      case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
      case boost::json::kind::int64: out += std::to_string(v.get_int64()); return;
      case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); return;
      case boost::json::kind::double_: {
        const double d = v.get_double();
        // Not the bare NaN and Infinity of some writers: they are not JSON, and a strict reader
        // refuses the whole text for them.
        if (std::isfinite(d)) out += py_float_repr(d);
        else out += "null";
        return;
      }
      case boost::json::kind::string: string(as_string_view(v)); return;
      case boost::json::kind::array: {
        enter_container(depth);
        const JsonArray& array = v.get_array();
        if (array.empty()) {
          out += "[]";
          return;
        }
        out.push_back('[');
        bool first = true;
        for (const Json& item : array) {
          if (!first) out += item_separator;
          first = false;
          if (options.indent) newline(depth + 1);
          value(item, depth + 1);
        }
        if (options.indent) newline(depth);
        out.push_back(']');
        return;
      }
      case boost::json::kind::object: object(v.get_object(), depth); return;
    }
  }

  void object(const JsonObject& object, int depth) {
    enter_container(depth);
    if (object.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    auto member_text = [&](const JsonObject::value_type& member) {
      if (!first) out += item_separator;
      first = false;
      if (options.indent) newline(depth + 1);
      string(std::string_view(member.key()));
      out += key_separator;
      value(member.value(), depth + 1);
    };
    if (options.sort_keys) {
      std::vector<const JsonObject::value_type*> members;
      members.reserve(object.size());
      for (const auto& member : object) members.push_back(&member);
      // Byte order of UTF-8 equals code point order.
      std::stable_sort(members.begin(), members.end(),
                       [](auto* a, auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
      for (const auto* member : members) member_text(*member);
    } else {
      // Stored order needs no list of the members first.
      for (const auto& member : object) member_text(member);
    }
    if (options.indent) newline(depth);
    out.push_back('}');
  }
};

}  // namespace

std::string py_repr(const Json& value) {
  std::string out;
  repr_into(out, value);
  return out;
}

std::string py_repr_string(std::string_view text) {
  std::string out;
  repr_string_into(out, text);
  return out;
}

PyReprPrefix py_repr_prefix(const Json& value, std::size_t max_chars) {
  // A character takes at most four bytes: once this much is written, the text holds more than
  // `max_chars` characters, which is all a cut needs to know.
  const std::size_t enough = max_chars < SIZE_MAX / 4 - 1 ? 4 * (max_chars + 1) : SIZE_MAX;
  PyReprPrefix prefix;
  repr_into(prefix.text, value, enough);
  const std::size_t kept = utf8_prefix(prefix.text, max_chars).size();
  prefix.cut = kept < prefix.text.size();
  prefix.text.resize(kept);
  return prefix;
}

std::string py_str(const Json& value) {
  if (value.is_string()) return std::string(as_string_view(value));
  return py_repr(value);
}

std::string py_float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form: "d[.ddd]e<sign><exp>".
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Position of the decimal point relative to the digits: value = 0.DIGITS * 10^decpt.
  const int decpt = exponent + 1;
  const int ndigits = static_cast<int>(digits.size());
  if (decpt <= -4 || decpt > 16) {
    out.push_back(digits[0]);
    if (ndigits > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    const int x = decpt - 1;
    out.push_back('e');
    out.push_back(x < 0 ? '-' : '+');
    const std::string mag = std::to_string(x < 0 ? -x : x);
    if (mag.size() < 2) out.push_back('0');
    out += mag;
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (decpt >= ndigits) {
    out += digits;
    out.append(static_cast<std::size_t>(decpt - ndigits), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(decpt));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(decpt));
  }
  return out;
}

std::string py_json_dumps(const Json& value, const PyJsonOptions& options) {
  std::string out;
  py_json_dumps_into(out, value, options);
  return out;
}

namespace {

JsonWriter writer_into(std::string& out, const PyJsonOptions& options) {
  return JsonWriter{options, options.item_separator.value_or(options.indent ? "," : ", "),
                    options.key_separator.value_or(": "), out};
}

}  // namespace

void py_json_dumps_into(std::string& out, const Json& value, const PyJsonOptions& options, std::size_t outer_levels) {
  JsonWriter writer = writer_into(out, options);
  writer.outer_levels = outer_levels;
  writer.value(value, 0);
}

void py_json_object_into(std::string& out, const JsonObject& value, const PyJsonOptions& options,
                         std::size_t outer_levels) {
  JsonWriter writer = writer_into(out, options);
  writer.outer_levels = outer_levels;
  writer.object(value, 0);
}

void py_json_string_into(std::string& out, std::string_view text, const PyJsonOptions& options) {
  JsonWriter writer{options, {}, {}, out};
  writer.string(text);
}

bool truthy(const Json& value) noexcept {
  switch (value.kind()) {
    case boost::json::kind::null: return false;
    case boost::json::kind::bool_: return value.get_bool();
    case boost::json::kind::int64: return value.get_int64() != 0;
    case boost::json::kind::uint64: return value.get_uint64() != 0;
    case boost::json::kind::double_: return value.get_double() != 0.0;
    case boost::json::kind::string: return !value.get_string().empty();
    case boost::json::kind::array: return !value.get_array().empty();
    case boost::json::kind::object: return !value.get_object().empty();
  }
  return false;
}

}  // namespace host
