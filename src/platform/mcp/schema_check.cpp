/*
 * Walks a JSON value and a schema together and collects the mismatches as lines of text.
 * check_against_schema() starts check() at the root with an empty path; check() applies the
 * keywords that suit the value's type, calls itself with a longer path for object members and
 * array elements, and ends with check_any(), which runs check() again for each alternative. The
 * problems go to one list passed down by reference, except that an alternative gets a list of its
 * own.
 */
#include "platform/mcp/schema_check.hpp"

#include <cmath>

#include "host/pyformat.hpp"

namespace mcp {

namespace {

// JSON Schema counts 2.0 as an integer, so a double with no fraction passes and 2.5 does not.
// Infinity equals its own floor, hence the test for finite values.
bool is_integer(const host::Json& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  return v.is_double() && std::isfinite(v.as_double()) && std::floor(v.as_double()) == v.as_double();
}

bool has_type(const host::Json& v, std::string_view type) {
  if (type == "string") return v.is_string();
  if (type == "integer") return is_integer(v);
  if (type == "number") return v.is_number();
  if (type == "boolean") return v.is_bool();
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "null") return v.is_null();
  return true;  // an unknown type name restricts nothing
}

std::string type_list(const host::Json& type) {
  if (type.is_string()) return std::string(type.as_string());
  std::string out;
  for (const auto& t : type.as_array()) {
    if (!out.empty()) out += " or ";
    out += host::as_string_view(t);
  }
  return out;
}

double number_of(const host::Json& v) { return v.to_number<double>(); }

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is 0xC3 0xA9, of which
// only the first counts, so its length is 1.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// What a problem quotes of the value, bounded.
std::string quote(const host::Json& value) { return clipped(host::py_repr(value)); }

void check(const host::JsonObject& schema, const host::Json& value, const std::string& path,
           std::vector<std::string>& problems);

void check_any(const host::JsonObject& schema, const host::Json& value, const std::string& path,
               std::vector<std::string>& problems) {
  const std::string where = path.empty() ? "value" : path;
  for (std::string_view key : {"anyOf", "oneOf"}) {
    const host::Json* options = host::find(schema, key);
    if (!options || !options->is_array()) continue;
    std::size_t fitting = 0;
    for (const auto& option : options->as_array()) {
      if (!option.is_object()) continue;
      std::vector<std::string> sub;
      check(option.as_object(), value, path, sub);
      if (sub.empty()) ++fitting;
    }
    if (fitting == 0 || (key == "oneOf" && fitting > 1))
      problems.push_back(where + ": does not match " + (key == "anyOf" ? "any" : "exactly one") +
                         " of the allowed schemas");
  }
}

void check(const host::JsonObject& schema, const host::Json& value, const std::string& path,
           std::vector<std::string>& problems) {
  const std::string where = path.empty() ? "value" : path;
  if (const host::Json* type = host::find(schema, "type"); type && (type->is_string() || type->is_array())) {
    bool ok = false;
    if (type->is_string()) {
      ok = has_type(value, type->as_string());
    } else {
      for (const auto& t : type->as_array()) ok = ok || (t.is_string() && has_type(value, t.as_string()));
    }
    if (!ok) {
      problems.push_back(clipped(where) + ": " + quote(value) + " is not of type " + type_list(*type));
      // A value of the wrong type gets this one problem: the keywords below would only add to it,
      // such as an enum that lists values of the right type.
      return;
    }
  }
  if (const host::Json* allowed = host::find(schema, "enum"); allowed && allowed->is_array()) {
    bool found = false;
    for (const auto& option : allowed->as_array()) found = found || option == value;
    if (!found) problems.push_back(clipped(where) + ": " + quote(value) + " is not one of " + host::py_repr(*allowed));
  }
  if (const host::Json* constant = host::find(schema, "const"); constant && *constant != value)
    problems.push_back(clipped(where) + ": " + quote(value) + " was expected to be " + host::py_repr(*constant));
  // Bounds bind numbers only, as lengths bind strings only: without a "type", a string passes a
  // schema that has just "minimum". A value equal to a bound is allowed.
  if (value.is_number()) {
    if (const host::Json* min = host::find(schema, "minimum"); min && min->is_number() &&
                                                               number_of(value) < number_of(*min))
      problems.push_back(clipped(where) + ": " + quote(value) + " is less than the minimum of " + host::py_repr(*min));
    if (const host::Json* max = host::find(schema, "maximum"); max && max->is_number() &&
                                                               number_of(value) > number_of(*max))
      problems.push_back(clipped(where) + ": " + quote(value) + " is greater than the maximum of " +
                         host::py_repr(*max));
  }
  if (value.is_string()) {
    std::size_t length = code_points(value.as_string());
    if (const host::Json* min = host::find(schema, "minLength"); min && is_integer(*min) &&
                                                                 length < number_of(*min))
      problems.push_back(clipped(where) + ": " + quote(value) + " is too short");
    if (const host::Json* max = host::find(schema, "maxLength"); max && is_integer(*max) &&
                                                                 length > number_of(*max))
      problems.push_back(clipped(where) + ": " + quote(value) + " is too long");
  }
  if (value.is_object()) {
    const auto& object = value.as_object();
    const host::Json* properties = host::find(schema, "properties");
    // Presence is enough here: a member that is null counts as given, and its own schema decides
    // whether null fits.
    if (const host::Json* required = host::find(schema, "required"); required && required->is_array()) {
      for (const auto& name : required->as_array())
        if (name.is_string() && !object.contains(name.as_string()))
          problems.push_back(clipped((path.empty() ? std::string() : path + ".") + std::string(name.as_string())) +
                             ": field required");
    }
    const host::Json* additional = host::find(schema, "additionalProperties");
    for (const auto& member : object) {
      std::string child = path.empty() ? std::string(member.key()) : path + "." + std::string(member.key());
      const host::Json* sub = properties && properties->is_object() ? host::find(properties->as_object(), member.key())
                                                                    : nullptr;
      // A member's own schema under "properties" goes first; "additionalProperties" is consulted
      // only without one. There false reports the member, a schema checks it, and true or no such
      // keyword lets it pass.
      if (sub && sub->is_object()) {
        check(sub->as_object(), member.value(), child, problems);
      } else if (additional && additional->is_bool() && !additional->as_bool()) {
        problems.push_back(clipped(child) + ": unexpected field");
      } else if (additional && additional->is_object()) {
        check(additional->as_object(), member.value(), child, problems);
      }
    }
  }
  if (value.is_array()) {
    if (const host::Json* items = host::find(schema, "items"); items && items->is_object()) {
      // For {"tags": ["a", 5]} with string items, i is 1 at the second element, whose path becomes
      // "tags.1"; in a list at the root it would be "1".
      std::size_t i = 0;
      for (const auto& element : value.as_array())
        check(items->as_object(), element, (path.empty() ? std::string() : path + ".") + std::to_string(i++), problems);
    }
  }
  check_any(schema, value, path, problems);
}

}  // namespace

// Cuts only where a character starts, so no UTF-8 sequence is split. With a limit of 2, "añb"
// counts a and ñ, finds `seen` at 2 on reaching b, and gives "añ..."; "añ" alone comes back
// unchanged.
std::string clipped(std::string_view text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == limit) return std::string(text.substr(0, i)) + "...";
  }
  return std::string(text);
}

std::vector<std::string> check_against_schema(const host::JsonObject& schema, const host::Json& value) {
  std::vector<std::string> problems;
  check(schema, value, "", problems);
  return problems;
}

}  // namespace mcp
