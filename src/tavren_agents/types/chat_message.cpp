#include "tavren_agents/types/chat_message.hpp"

#include "host/errors.hpp"

namespace tavren_agents::types {

ChatMessage ChatMessage::from_json(const host::Json& json) {
  const auto* object = json.if_object();
  if (!object) throw host::ValidationError("ChatMessage: input should be an object");
  ChatMessage message("", "");
  std::string errors;
  auto read = [&](std::string_view field, std::string& target) {
    const auto* value = object->if_contains(field);
    const char* problem = !value ? "field required" : !value->is_string() ? "input should be a valid string" : nullptr;
    if (!problem) {
      target = std::string(value->get_string());
      return;
    }
    if (!errors.empty()) errors += "\n";
    errors += "ChatMessage." + std::string(field) + ": " + problem;
  };
  read("role", message.role);
  read("content", message.content);
  if (!errors.empty()) throw host::ValidationError(errors);
  return message;
}

host::JsonObject ChatMessage::to_json() const { return host::JsonObject{{"role", role}, {"content", content}}; }

}  // namespace tavren_agents::types
