/*
 * Checks JSON values against a JSON Schema, fills in defaults, and checks that a tool's argument
 * schema is itself well formed. Validator walks schema and value together and appends each problem
 * with its path to a shared list, so one pass can report several. fill_defaults borrows
 * Validator's $ref lookup and changes the value in place. ArgsSchemaChecker looks at the schema
 * alone and throws at the first problem, whereas validation passes over keywords whose form it
 * cannot use.
 */
#include "platform/langchain_core/json_schema.hpp"

#include <cmath>
#include <regex>

#include "host/errors.hpp"
#include "host/pyformat.hpp"

namespace langchain_core {

namespace {

using host::Json;
using host::JsonArray;
using host::JsonObject;

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so length limits apply to
// characters and not bytes: "é" is the two bytes C3 A9 and counts as 1.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// A double with no fraction counts as an integer, so 3.0 passes and 3.5 does not. The isfinite
// test is needed because infinity equals its own floor.
bool is_integral(const Json& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  if (v.is_double()) {
    double d = v.get_double();
    return std::isfinite(d) && std::floor(d) == d;
  }
  return false;
}

bool matches_type(std::string_view type, const Json& v) {
  if (type == "string") return v.is_string();
  if (type == "integer") return is_integral(v);
  if (type == "number") return v.is_number();
  if (type == "boolean") return v.is_bool();
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "null") return v.is_null();
  return true;  // unknown type names do not constrain
}

std::string type_message(std::string_view type) {
  if (type == "string") return "expected a string";
  if (type == "integer") return "expected an integer";
  if (type == "number") return "expected a number";
  if (type == "boolean") return "expected a boolean";
  if (type == "object") return "expected an object";
  if (type == "array") return "expected a list";
  if (type == "null") return "expected null";
  return "expected type " + std::string(type);
}

// Builds dotted paths for messages: "" and "user" give "user", then "user" and "0" give "user.0".
// List positions count from zero.
std::string join_path(const std::string& base, std::string_view part) {
  if (base.empty()) return std::string(part);
  return base + "." + std::string(part);
}

class Validator {
 public:
  explicit Validator(const JsonObject& root) : root_(root) {}

  void check(const Json& schema, const Json& value, const std::string& path, std::vector<SchemaError>& out,
             int depth = 0) const {
    // The depth grows with every nested field, item, $ref and combinator branch, not just with
    // references. Past the limit nothing is reported, so the value counts as matching there.
    if (depth > 64) return;  // cyclic $ref: stop rather than recurse forever
    // A schema may be a bare boolean: true accepts every value and false none. Anything that is
    // neither a boolean nor an object sets no constraint.
    if (schema.is_bool()) {
      if (!schema.get_bool()) out.push_back({path, "no value is allowed here"});
      return;
    }
    if (schema.is_object()) check_schema(schema.get_object(), value, path, out, depth);
  }

  void check_schema(const JsonObject& s, const Json& value, const std::string& path,
                    std::vector<SchemaError>& out, int depth) const {
    // The keywords beside a $ref still apply after its target has been checked. A reference that
    // cannot be resolved adds no constraint.
    if (const Json* ref = s.if_contains("$ref"); ref && ref->is_string()) {
      if (const Json* target = resolve(ref->get_string())) check(*target, value, path, out, depth + 1);
    }

    if (const Json* type = s.if_contains("type")) {
      if (type->is_string()) {
        if (!matches_type(type->get_string(), value)) {
          out.push_back({path, type_message(type->get_string())});
          return;  // further keywords would only repeat the mismatch
        }
      } else if (type->is_array()) {
        // One matching name is enough: with ["string", "null"], null passes and 5 gives "expected
        // one of the types string, null".
        bool any = false;
        std::string names;
        for (const Json& t : type->get_array()) {
          if (!t.is_string()) continue;
          if (matches_type(t.get_string(), value)) any = true;
          if (!names.empty()) names += ", ";
          names += t.get_string();
        }
        if (!any) {
          out.push_back({path, "expected one of the types " + names});
          return;
        }
      }
    }

    if (const Json* en = s.if_contains("enum"); en && en->is_array()) {
      bool found = false;
      for (const Json& option : en->get_array())
        if (option == value) found = true;
      if (!found) out.push_back({path, "expected one of " + enum_text(en->get_array())});
    }
    if (const Json* c = s.if_contains("const"); c && *c != value)
      out.push_back({path, "expected " + host::py_repr(*c)});

    // The kind of the value decides which keywords are read, so minLength says nothing about a
    // number. A schema without "type" therefore still constrains the kinds its keywords apply to.
    if (value.is_string()) check_string(s, value.get_string(), path, out);
    if (value.is_number()) check_number(s, value, path, out);
    if (value.is_object()) check_object(s, value.get_object(), path, out, depth);
    if (value.is_array()) check_array(s, value.get_array(), path, out, depth);

    check_combinators(s, value, path, out, depth);
  }

  // Follows a "#/..." pointer from the root schema and returns a pointer into it, or null when a
  // step is missing. "#/$defs/Item" looks up "$defs" and then "Item". Steps go through objects
  // only, so a pointer that continues past a list gives null.
  const Json* resolve(std::string_view ref) const {
    if (ref.empty() || ref[0] != '#') return nullptr;
    std::string_view pointer = ref.substr(1);
    const Json* node = nullptr;
    const JsonObject* current = &root_;
    if (pointer.empty() || pointer == "/") return nullptr;  // the root itself: avoid self-loops
    while (!pointer.empty()) {
      if (pointer[0] != '/') return nullptr;
      pointer.remove_prefix(1);
      std::size_t end = pointer.find('/');
      std::string token(pointer.substr(0, end));
      pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
      // "~1" stands for a slash and "~0" for a tilde inside a token. The slash has to be decoded
      // first: "~01" then correctly becomes "~1", while the other order would turn it into "/".
      for (std::size_t i = 0; (i = token.find("~1", i)) != std::string::npos;) token.replace(i, 2, "/");
      for (std::size_t i = 0; (i = token.find("~0", i)) != std::string::npos;) token.replace(i, 2, "~");
      if (!current) return nullptr;
      node = current->if_contains(token);
      if (!node) return nullptr;
      current = node->is_object() ? &node->get_object() : nullptr;
    }
    return node;
  }

 private:
  // Joins the options for a message: 1, 2 and 3 read "1, 2 or 3", and a single option stands
  // alone.
  static std::string enum_text(const JsonArray& options) {
    std::string out;
    for (std::size_t i = 0; i < options.size(); ++i) {
      if (i > 0) out += (i + 1 == options.size()) ? " or " : ", ";
      out += host::py_repr(options[i]);
    }
    return out;
  }

  static void check_string(const JsonObject& s, std::string_view text, const std::string& path,
                           std::vector<SchemaError>& out) {
    std::size_t n = code_points(text);
    if (const Json* min = s.if_contains("minLength"); min && min->is_number() && n < min->to_number<double>())
      out.push_back({path, "expected at least " + host::py_repr(*min) + " characters"});
    if (const Json* max = s.if_contains("maxLength"); max && max->is_number() && n > max->to_number<double>())
      out.push_back({path, "expected at most " + host::py_repr(*max) + " characters"});
    if (const Json* pattern = s.if_contains("pattern"); pattern && pattern->is_string()) {
      try {
        std::regex re(std::string(pattern->get_string()), std::regex::ECMAScript);
        // The pattern may match anywhere in the text: "b" accepts "abc", and a schema that means
        // the whole text has to write ^ and $ itself.
        if (!std::regex_search(text.begin(), text.end(), re))
          out.push_back({path, "expected a text matching '" + std::string(pattern->get_string()) + "'"});
      } catch (const std::regex_error&) {
        // A pattern this engine cannot read does not constrain the input.
      }
    }
  }

  static void check_number(const JsonObject& s, const Json& value, const std::string& path,
                           std::vector<SchemaError>& out) {
    double v = value.to_number<double>();
    // A bound that is not a number is skipped. The predicates return true on failure: 5 passes
    // "minimum": 5 but fails "exclusiveMinimum": 5, because the latter also rejects equality.
    auto limit = [&](std::string_view key, auto fails, std::string_view words) {
      const Json* l = s.if_contains(key);
      if (l && l->is_number() && fails(v, l->to_number<double>()))
        out.push_back({path, "expected a number " + std::string(words) + " " + host::py_repr(*l)});
    };
    limit("minimum", [](double a, double b) { return a < b; }, "greater than or equal to");
    limit("maximum", [](double a, double b) { return a > b; }, "less than or equal to");
    limit("exclusiveMinimum", [](double a, double b) { return a <= b; }, "greater than");
    limit("exclusiveMaximum", [](double a, double b) { return a >= b; }, "less than");
  }

  // A missing field is reported under the path it would have had, such as "user.name". A key
  // listed in "properties" is checked by its own schema and never by "additionalProperties"; any
  // other key is accepted unless that keyword is false or is a schema the item fails.
  void check_object(const JsonObject& s, const JsonObject& value, const std::string& path,
                    std::vector<SchemaError>& out, int depth) const {
    const JsonObject* props = nullptr;
    if (const Json* p = s.if_contains("properties"); p && p->is_object()) props = &p->get_object();
    if (const Json* req = s.if_contains("required"); req && req->is_array()) {
      for (const Json& name : req->get_array())
        if (name.is_string() && !value.contains(name.get_string()))
          out.push_back({join_path(path, name.get_string()), "missing required field"});
    }
    const Json* additional = s.if_contains("additionalProperties");
    for (const auto& [key, item] : value) {
      const Json* sub = props ? props->if_contains(key) : nullptr;
      if (sub) {
        check(*sub, item, join_path(path, key), out, depth + 1);
      } else if (additional) {
        if (additional->is_bool() && !additional->get_bool())
          out.push_back({join_path(path, key), "unexpected field"});
        else if (additional->is_object())
          check(*additional, item, join_path(path, key), out, depth + 1);
      }
    }
  }

  void check_array(const JsonObject& s, const JsonArray& value, const std::string& path,
                   std::vector<SchemaError>& out, int depth) const {
    if (const Json* min = s.if_contains("minItems");
        min && min->is_number() && value.size() < min->to_number<double>())
      out.push_back({path, "expected at least " + host::py_repr(*min) + " items"});
    if (const Json* max = s.if_contains("maxItems");
        max && max->is_number() && value.size() > max->to_number<double>())
      out.push_back({path, "expected at most " + host::py_repr(*max) + " items"});
    std::size_t tuple_len = 0;
    const Json* tuple = s.if_contains("prefixItems");
    const Json* items = s.if_contains("items");
    // A list under "items" is treated as "prefixItems", one schema per position. Clearing items
    // then leaves the elements after those positions unconstrained.
    if (!tuple && items && items->is_array()) tuple = items, items = nullptr;
    if (tuple && tuple->is_array()) {
      const JsonArray& t = tuple->get_array();
      tuple_len = t.size();
      for (std::size_t i = 0; i < t.size() && i < value.size(); ++i)
        check(t[i], value[i], join_path(path, std::to_string(i)), out, depth + 1);
    }
    if (items && (items->is_object() || items->is_bool())) {
      // Starts after the positional schemas: with two of them and four elements, "items" covers
      // indexes 2 and 3. Without positional schemas tuple_len is 0 and it covers the whole list.
      for (std::size_t i = tuple_len; i < value.size(); ++i)
        check(*items, value[i], join_path(path, std::to_string(i)), out, depth + 1);
    }
  }

  void check_combinators(const JsonObject& s, const Json& value, const std::string& path,
                         std::vector<SchemaError>& out, int depth) const {
    if (const Json* all = s.if_contains("allOf"); all && all->is_array())
      for (const Json& sub : all->get_array()) check(sub, value, path, out, depth + 1);
    auto matching = [&](const JsonArray& options) {
      std::size_t n = 0;
      for (const Json& sub : options) {
        // Each branch gets its own error list, because a failed branch is no error as long as
        // another one matches. Only the count leaves the lambda, so messages do not say why a
        // branch failed.
        std::vector<SchemaError> errs;
        check(sub, value, path, errs, depth + 1);
        if (errs.empty()) ++n;
      }
      return n;
    };
    if (const Json* any = s.if_contains("anyOf"); any && any->is_array() && !any->get_array().empty()) {
      if (matching(any->get_array()) == 0)
        out.push_back({path, "matches none of the allowed schemas"});
    }
    if (const Json* one = s.if_contains("oneOf"); one && one->is_array() && !one->get_array().empty()) {
      std::size_t n = matching(one->get_array());
      if (n == 0) out.push_back({path, "matches none of the allowed schemas"});
      if (n > 1) out.push_back({path, "matches more than one of the allowed schemas"});
    }
    if (const Json* no = s.if_contains("not")) {
      // The sense is reversed here: an empty list means the value matched the excluded schema, and
      // that is the error.
      std::vector<SchemaError> errs;
      check(*no, value, path, errs, depth + 1);
      if (errs.empty()) out.push_back({path, "matches the excluded schema"});
    }
  }

  // Held by reference, so the root schema must outlive the validator. It stays the root during the
  // whole walk, since $ref pointers start there and not at the current subschema.
  const JsonObject& root_;
};

// Adds defaults only for absent keys: with a default of 10 for "limit", {} becomes {"limit": 10},
// while {"limit": null} stays as it is. An object already present is filled in recursively; an
// absent one without a default of its own is not created. A default is inserted as written,
// without filling in its nested fields.
void fill_defaults(const Validator& v, const JsonObject& schema, JsonObject& value, int depth) {
  if (depth > 32) return;
  const JsonObject* s = &schema;
  if (const Json* ref = s->if_contains("$ref"); ref && ref->is_string()) {
    const Json* target = v.resolve(ref->get_string());
    if (target && target->is_object()) s = &target->get_object();
  }
  const Json* props = s->if_contains("properties");
  if (!props || !props->is_object()) return;
  for (const auto& [key, sub] : props->get_object()) {
    if (!sub.is_object()) continue;
    Json* present = value.if_contains(key);
    if (!present) {
      if (const Json* def = sub.get_object().if_contains("default")) value.emplace(key, *def);
    } else if (present->is_object()) {
      fill_defaults(v, sub.get_object(), present->get_object(), depth + 1);
    }
  }
}

bool is_type_name(std::string_view type) {
  for (std::string_view known : {"string", "integer", "number", "boolean", "object", "array", "null"})
    if (type == known) return true;
  return false;
}

// Checks one (sub)schema; `field` names where it sits ("" for the whole schema).
class ArgsSchemaChecker {
 public:
  explicit ArgsSchemaChecker(std::string_view tool_name) : tool_name_(tool_name) {}

  // Reads just the type, properties, required and items keywords; others pass unexamined. Since
  // refuse throws, the code after each test can rely on the form it tested.
  void check(const Json& schema, const std::string& field, int depth = 0) const {
    if (depth > 64) return;
    if (schema.is_bool()) return;
    if (!schema.is_object()) refuse(field, "its schema is not a map");
    const JsonObject& s = schema.get_object();
    if (const Json* type = s.if_contains("type")) check_type(*type, field);
    if (const Json* properties = s.if_contains("properties")) {
      if (!properties->is_object()) refuse(field, "\"properties\" is not a map of field schemas");
      for (const auto& [name, sub] : properties->get_object()) check(sub, join_path(field, name), depth + 1);
    }
    if (const Json* required = s.if_contains("required")) {
      // Starts as the list test and is then narrowed by each entry, so an empty list passes and
      // one entry that is not a string refuses the whole list.
      bool names = required->is_array();
      if (names)
        for (const Json& name : required->get_array()) names = names && name.is_string();
      if (!names) refuse(field, "\"required\" is not a list of field names");
    }
    if (const Json* items = s.if_contains("items")) {
      if (items->is_array()) {
        for (const Json& item : items->get_array()) check(item, join_path(field, "items"), depth + 1);
      } else {
        check(*items, join_path(field, "items"), depth + 1);
      }
    }
  }

 private:
  void check_type(const Json& type, const std::string& field) const {
    if (type.is_string()) {
      if (!is_type_name(type.get_string()))
        refuse(field, "its type '" + std::string(type.get_string()) +
                          "' is unknown (string, number, integer, boolean, object, array or null)");
      return;
    }
    if (type.is_array()) {
      // An entry that is not a string is replaced by its printed form, so 5 is refused as the
      // unknown type '5'. As each entry becomes a string, the recursion goes one level deep.
      for (const Json& one : type.get_array()) check_type(one.is_string() ? one : Json(host::py_repr(one)), field);
      return;
    }
    refuse(field, "its \"type\" is not a type name or a list of them");
  }

  [[noreturn]] void refuse(const std::string& field, const std::string& problem) const {
    const std::string where = field.empty() ? std::string("the argument schema") : "field '" + field + "'";
    throw host::ValueError("Tool '" + std::string(tool_name_) + "': " + where + ": " + problem);
  }

  // A view, not a copy: the caller's name must live as long as the checker, which
  // check_args_schema ensures by using a temporary.
  std::string_view tool_name_;
};

}  // namespace

void check_args_schema(std::string_view tool_name, const JsonObject& schema) {
  ArgsSchemaChecker(tool_name).check(Json(schema), "");
}

// An empty result means that no problem was found. The walk enters at check_schema because the
// root is already an object, and the empty path marks errors about the whole value.
std::vector<SchemaError> validate_json_schema(const JsonObject& schema, const Json& value) {
  std::vector<SchemaError> out;
  Validator(schema).check_schema(schema, value, "", out, 0);
  return out;
}

// Validation does not read "default", so a required field that has one still counts as missing
// unless this runs before validate_json_schema.
void apply_schema_defaults(const JsonObject& schema, JsonObject& value) {
  fill_defaults(Validator(schema), schema, value, 0);
}

// One error at "age" for the title "search" gives "1 validation error for search", then "age" on
// its own line, then the message indented by two spaces. An error about the whole value has no
// path line, and its message is not indented.
std::string format_schema_errors(std::string_view title, const std::vector<SchemaError>& errors) {
  std::string out = std::to_string(errors.size()) + (errors.size() == 1 ? " validation error for " : " validation errors for ");
  out += title;
  for (const auto& e : errors) {
    out += "\n";
    if (!e.path.empty()) out += e.path + "\n  ";
    out += e.message;
  }
  return out;
}

}  // namespace langchain_core
