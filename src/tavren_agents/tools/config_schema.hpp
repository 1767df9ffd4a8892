// Typed tool configurations: a schema names its fields in declaration order, each with a JSON
// kind and, for optional fields, a default; the schema and its fields may carry the texts that
// document them. Building a configuration from a map validates every value and fills the defaults.
// Validation errors name fields and kinds, never values, since configurations carry credentials.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"

namespace tavren_agents::tools {

struct ConfigField {
  std::string name;
  // "string", "integer", "number", "boolean", "object", "array" or "any".
  std::string kind = "any";
  // Absent makes the field required.
  std::optional<host::Json> default_value;
  // Whether null is accepted.
  bool nullable = false;
  // What the field holds, for whoever reads the schema; empty when undocumented.
  std::string description;

  bool required() const noexcept { return !default_value.has_value(); }
};

class ToolConfig;

class ConfigSchema : public std::enable_shared_from_this<ConfigSchema> {
 public:
  ConfigSchema(std::string name, std::vector<ConfigField> fields, std::shared_ptr<const ConfigSchema> base = nullptr)
      : name_(std::move(name)), fields_(std::move(fields)), base_(std::move(base)) {}
  // A schema with its documentation text.
  ConfigSchema(std::string name, std::string description, std::vector<ConfigField> fields)
      : name_(std::move(name)), description_(std::move(description)), fields_(std::move(fields)) {}

  const std::string& name() const noexcept { return name_; }
  // Empty when undocumented.
  const std::string& description() const noexcept { return description_; }
  const std::vector<ConfigField>& fields() const noexcept { return fields_; }
  // host::ValidationError for a missing required field or a value of the wrong kind; keys that
  // name no field are ignored.
  std::shared_ptr<ToolConfig> construct(const host::JsonObject& values) const;
  // True for this schema and schemas derived from it.
  bool is_base_of(const ConfigSchema& other) const noexcept;

 private:
  std::string name_;
  std::string description_;
  std::vector<ConfigField> fields_;
  std::shared_ptr<const ConfigSchema> base_;
};

using ConfigSchemaPtr = std::shared_ptr<const ConfigSchema>;

class ToolConfig {
 public:
  ToolConfig(ConfigSchemaPtr schema, host::JsonObject values) : schema_(std::move(schema)), values_(std::move(values)) {}
  const ConfigSchemaPtr& schema() const noexcept { return schema_; }
  // Every field of the schema, in declaration order.
  const host::JsonObject& values() const noexcept { return values_; }
  const host::Json& at(std::string_view field) const { return values_.at(field); }
  bool is_instance_of(const ConfigSchema& schema) const noexcept { return schema.is_base_of(*schema_); }

 private:
  ConfigSchemaPtr schema_;
  host::JsonObject values_;
};

using ToolConfigPtr = std::shared_ptr<ToolConfig>;

}  // namespace tavren_agents::tools
