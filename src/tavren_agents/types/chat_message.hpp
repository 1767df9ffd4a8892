// One message of a conversation, as conversation memories store and return it.
#pragma once

#include "host/json.hpp"

#include <string>

namespace tavren_agents::types {

// Represents a single message in a chat conversation.
struct ChatMessage {
  std::string role;     // who spoke, e.g. "user" or "assistant"; any text
  std::string content;  // the text, possibly empty

  // Both fields are required and must be text; every failing field is reported in one
  // host::ValidationError. Other keys are ignored.
  static ChatMessage from_json(const host::Json& json);
  host::JsonObject to_json() const;

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

}  // namespace tavren_agents::types
