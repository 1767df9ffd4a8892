// One message of a conversation, as conversation memories store and return it.
#pragma once

#include "host/json.hpp"

#include <string>
#include <utility>

namespace tavren_agents::types {

// Represents a single message in a chat conversation.
struct ChatMessage {
  // Both fields are required here as in from_json: there is no default constructor, and a
  // message cannot be made from one text (nor, as a non-aggregate, from a designated initialiser
  // that leaves the role out).
  ChatMessage(std::string role, std::string content) : role(std::move(role)), content(std::move(content)) {}

  std::string role;     // who spoke, e.g. "user" or "assistant"; any text
  std::string content;  // the text, possibly empty

  // Both fields are required and must be text; every failing field is reported in one
  // host::ValidationError. Other keys are ignored.
  static ChatMessage from_json(const host::Json& json);
  host::JsonObject to_json() const;

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

}  // namespace tavren_agents::types
