/*
 * Validates a map of JSON values against a schema's fields and builds the configuration from it.
 * Each field is either copied from the input, filled from its default or noted as a problem, and
 * the problems are reported together in one error.
 */
#include "tavren_agents/tools/config_schema.hpp"

#include "host/errors.hpp"

namespace tavren_agents::tools {

namespace {

// An integer may be held signed or unsigned, so both count; a value held as a double does not. An
// unknown kind matches nothing.
bool has_kind(const host::Json& value, const std::string& kind) {
  if (kind == "any") return true;
  if (kind == "string") return value.is_string();
  if (kind == "integer") return value.is_int64() || value.is_uint64();
  if (kind == "number") return value.is_number();
  if (kind == "boolean") return value.is_bool();
  if (kind == "object") return value.is_object();
  if (kind == "array") return value.is_array();
  return false;
}

}  // namespace

// Walks only this schema's own fields; those of a base schema are not merged in. The schema must
// already be owned by a shared_ptr, since the result keeps it alive through `shared_from_this`.
std::shared_ptr<ToolConfig> ConfigSchema::construct(const host::JsonObject& values) const {
  std::vector<std::string> problems;
  host::JsonObject filled;
  for (const auto& field : fields_) {
    const host::Json* given = values.if_contains(field.name);
    if (given == nullptr) {
      if (field.required())
        problems.push_back(field.name + ": field required");
      else
        filled[field.name] = *field.default_value;
      continue;
    }
    // Null is decided by `nullable` alone, before the kind is looked at, so even a field of kind
    // "any" refuses null unless it is nullable.
    if (given->is_null() ? !field.nullable : !has_kind(*given, field.kind)) {
      problems.push_back(field.name + ": expected " + field.kind);
      continue;
    }
    filled[field.name] = *given;
  }
  if (!problems.empty()) {
    // Two problems in a schema named S give "2 validation errors for S", then one line each, such
    // as "a: field required".
    std::string message = std::to_string(problems.size()) + " validation error" + (problems.size() > 1 ? "s" : "") +
                          " for " + name_;
    for (const auto& problem : problems) message += "\n" + problem;
    throw host::ValidationError(message);
  }
  return std::make_shared<ToolConfig>(shared_from_this(), std::move(filled));
}

// Follows the base links upward from `other` and compares addresses, so two separate schemas with
// the same name are unrelated.
bool ConfigSchema::is_base_of(const ConfigSchema& other) const noexcept {
  for (const ConfigSchema* schema = &other; schema != nullptr; schema = schema->base_.get())
    if (schema == this) return true;
  return false;
}

}  // namespace tavren_agents::tools
