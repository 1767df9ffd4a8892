/*
 * Writes JSON values as Python-style text, on one line or laid out within a width. The layout
 * tries the sorted one-line form of a value first and breaks it up when it is wider than the room
 * left. Containers then pass each child its starting column and the columns to keep free after it,
 * so nested values make the same decision for themselves. Masking works apart from this: it builds
 * an altered copy and prints that without sorting.
 */
#include "examples/frame/pretty_print.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

#include "host/pyformat.hpp"
#include "host/unicode.hpp"

namespace tavren_agents::examples::frame {

namespace {

using Entry = std::pair<std::string_view, const host::Json*>;

// The entries hold views of the keys and pointers to the values, so `object` must outlive them
// unchanged. Keys compare bytewise, which puts "Z" before "a".
std::vector<Entry> sorted_entries(const host::JsonObject& object) {
  std::vector<Entry> entries;
  entries.reserve(object.size());
  for (const auto& item : object) entries.emplace_back(item.key(), &item.value());
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
  return entries;
}

// Signed, because the room it is compared with can fall below zero: width 10 at column 12 leaves
// -2, and then any text counts as too wide.
std::ptrdiff_t width_of(std::string_view text) { return static_cast<std::ptrdiff_t>(host::utf8_length(text)); }

// Splits a text after every run of white space: "a b  c" -> "a ", "b  ", "c".
std::vector<std::string> word_parts(std::string_view line) {
  std::vector<std::string> parts;
  std::string current;
  bool in_space = false;
  for (char c : line) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    // A part ends where a word starts after white space, so leading white space forms a part of
    // its own and the parts joined give the line back.
    if (!space && in_space) {
      parts.push_back(std::move(current));
      current.clear();
    }
    in_space = space;
    current += c;
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

// The text's lines, each with its line end.
std::vector<std::string> lines_keeping_ends(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  for (char c : text) {
    current += c;
    if (c == '\n') {
      lines.push_back(std::move(current));
      current.clear();
    }
  }
  // A last line without a line end is kept too: "a\nb" gives "a\n" and "b".
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

class Printer {
 public:
  explicit Printer(int width) : width_(width) {}

  // `indent` is the column where the value starts, `allowance` the columns to keep free for what
  // follows it on its last line. With width 80, indent 10 and allowance 1, a form of up to 69
  // columns stays whole. Numbers, booleans, null and empty values can't be broken up and are
  // written even when too wide.
  void format(const host::Json& value, std::ptrdiff_t indent, std::ptrdiff_t allowance, int level) {
    std::string rep = sorted_repr(value);
    if (width_of(rep) > width_ - indent - allowance) {
      if (const auto* object = value.if_object(); object && !object->empty()) return format_object(*object, indent, allowance, level + 1);
      if (const auto* array = value.if_array(); array && !array->empty()) return format_array(*array, indent, allowance, level + 1);
      if (const auto* text = value.if_string(); text && !text->empty()) return format_text(*text, indent, allowance, level + 1);
    }
    out_ += rep;
  }

  std::string take() { return std::move(out_); }

 private:
  void format_object(const host::JsonObject& object, std::ptrdiff_t indent, std::ptrdiff_t allowance, int level) {
    out_ += '{';
    const std::vector<Entry> entries = sorted_entries(object);
    const std::ptrdiff_t inner = indent + 1;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const bool last = i + 1 == entries.size();
      const std::string key = host::py_repr_string(entries[i].first);
      out_ += key;
      out_ += ": ";
      // The value starts after the key, the colon and a space: at indent 0 the key 'a' takes 3
      // columns, so its value starts at 1 + 3 + 2 = 6. A comma follows an entry that isn't the
      // last, which needs one column; the last is followed by this brace and whatever the
      // enclosing values still have to close.
      format(*entries[i].second, inner + width_of(key) + 2, last ? allowance + 1 : 1, level);
      if (!last) newline(",", inner);
    }
    out_ += '}';
  }

  void format_array(const host::JsonArray& array, std::ptrdiff_t indent, std::ptrdiff_t allowance, int level) {
    out_ += '[';
    const std::ptrdiff_t inner = indent + 1;
    for (std::size_t i = 0; i < array.size(); ++i) {
      const bool last = i + 1 == array.size();
      if (i > 0) newline(",", inner);
      format(array[i], inner, last ? allowance + 1 : 1, level);
    }
    out_ += ']';
  }

  void format_text(std::string_view text, std::ptrdiff_t indent, std::ptrdiff_t allowance, int level) {
    // Level 1 means the text is the whole value being printed, as text inside a container arrives
    // with at least 2. Its pieces get parentheses, which take one column at each end.
    if (level == 1) {
      ++indent;
      ++allowance;
    }
    const std::ptrdiff_t max_width = width_ - indent;
    std::vector<std::string> chunks;
    const std::vector<std::string> lines = lines_keeping_ends(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const bool last_line = i + 1 == lines.size();
      std::string rep = host::py_repr_string(lines[i]);
      // The allowance counts for the last line alone, since the closing characters come after that
      // one.
      if (width_of(rep) <= max_width - (last_line ? allowance : 0)) {
        chunks.push_back(std::move(rep));
        continue;
      }
      const std::vector<std::string> parts = word_parts(lines[i]);
      std::string current;
      for (std::size_t j = 0; j < parts.size(); ++j) {
        const bool last_part = last_line && j + 1 == parts.size();
        std::string candidate = current + parts[j];
        // Measured in quoted form, because quotes and escapes take up columns. With room for 10,
        // "aaa bbb ccc" gives 'aaa bbb ', exactly 10 wide, and then 'ccc'. A single part wider
        // than the room is not cut and gets a row to itself.
        if (width_of(host::py_repr_string(candidate)) > max_width - (last_part ? allowance : 0)) {
          if (!current.empty()) chunks.push_back(host::py_repr_string(current));
          current = parts[j];
        } else {
          current = std::move(candidate);
        }
      }
      if (!current.empty()) chunks.push_back(host::py_repr_string(current));
    }
    // One piece needs no parentheses, even at level 1.
    if (chunks.size() == 1) {
      out_ += chunks.front();
      return;
    }
    if (level == 1) out_ += '(';
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      // No comma between the pieces: Python joins adjacent string literals into one.
      if (i > 0) newline("", indent);
      out_ += chunks[i];
    }
    if (level == 1) out_ += ')';
  }

  void newline(std::string_view before, std::ptrdiff_t indent) {
    out_ += before;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(indent), ' ');
  }

  int width_;
  std::string out_;
};

}  // namespace

std::string sorted_repr(const host::Json& value) {
  if (const auto* object = value.if_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, item] : sorted_entries(*object)) {
      if (!first) out += ", ";
      first = false;
      out += host::py_repr_string(key);
      out += ": ";
      out += sorted_repr(*item);
    }
    return out + "}";
  }
  if (const auto* array = value.if_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i > 0) out += ", ";
      out += sorted_repr((*array)[i]);
    }
    return out + "]";
  }
  // Reached by scalars alone; containers recurse above so that nested keys are sorted as well.
  return host::py_repr(value);
}

namespace {

// A matching entry loses its whole value, whatever its type: with key "k", {"k": {"a": 1}} becomes
// {"k": "***"}. Other values are searched further, and the input stays unchanged.
host::Json masked(const host::Json& value, std::string_view key) {
  if (const auto* object = value.if_object()) {
    host::JsonObject out;
    for (const auto& item : *object)
      out[item.key()] = item.key() == key ? host::Json("***") : masked(item.value(), key);
    return out;
  }
  if (const auto* array = value.if_array()) {
    host::JsonArray out;
    for (const auto& item : *array) out.push_back(masked(item, key));
    return out;
  }
  return value;
}

}  // namespace

std::string repr_masking(const host::Json& value, std::string_view key) { return host::py_repr(masked(value, key)); }

std::string pretty_format(const host::Json& value, int width) {
  Printer printer(width);
  printer.format(value, 0, 0, 0);
  return printer.take();
}

}  // namespace tavren_agents::examples::frame
