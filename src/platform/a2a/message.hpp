// A message between user and agent ("kind": "message").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "platform/a2a/parts.hpp"
#include "platform/a2a/task_state.hpp"

namespace a2a {

struct Message {
  Role role = Role::user;
  std::vector<Part> parts;
  std::string message_id;
  std::optional<std::string> task_id;
  std::optional<std::string> context_id;
  std::optional<host::JsonObject> metadata;
  std::optional<std::vector<std::string>> extensions;
  std::optional<std::vector<std::string>> reference_task_ids;
  bool operator==(const Message&) const = default;

  static Message from_json(const host::Json& value);
  static Message read(const host::Json& value, const std::string& path, std::vector<std::string>& errors);
  host::JsonObject to_json() const;
};
// Its to_json() text, written straight out.
void write_json(host::JsonTextWriter& w, const Message& value);

}  // namespace a2a
