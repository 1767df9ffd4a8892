// Chat messages: system, human, AI (and its streamed chunk) and tool messages.
//
// A message is a typed object in code and one exact JSON object in graph state and on streams.
// The JSON form, keys in this order:
//
//   every kind  "type"               "system" | "human" | "ai" | "AIMessageChunk" | "tool"
//               "content"            a text, or a list of content parts ({"type": "text", ...})
//               "additional_kwargs"  object
//               "response_metadata"  object
//               "name"               text or null
//               "id"                 text or null
//   ai, chunk   "tool_calls"         list of tool-call records {"name", "args", "id"}
//               "usage_metadata"     usage map or null
//   tool        "tool_call_id"       text
//               "artifact"           any value, null when unset
//               "status"             "success" | "error"
//               "tool_calls"         any value (one map of call details), null when unset
//
// Reading accepts missing keys (they take the defaults above) and rejects an unknown "type".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"

namespace langchain_core {

using host::Json;
using host::JsonArray;
using host::JsonObject;

class BaseMessage;
using MessagePtr = std::shared_ptr<BaseMessage>;
MessagePtr message_from_json(Json&& json);

class BaseMessage {
 public:
  explicit BaseMessage(Json content_ = "") : content(std::move(content_)) {}
  virtual ~BaseMessage() = default;

  // The value of "type" in the JSON form.
  virtual std::string_view type() const noexcept = 0;
  virtual std::string_view class_name() const noexcept = 0;
  virtual std::shared_ptr<BaseMessage> clone() const = 0;
  virtual JsonObject to_json() const;

  // The text of the content: the text itself, or the "text" of every text part joined.
  std::string text() const;

  Json content;
  JsonObject additional_kwargs;
  JsonObject response_metadata;
  std::optional<std::string> name;
  std::optional<std::string> id;

 protected:
  BaseMessage(const BaseMessage&) = default;
  BaseMessage& operator=(const BaseMessage&) = default;
  BaseMessage(BaseMessage&&) noexcept = default;
  BaseMessage& operator=(BaseMessage&&) noexcept = default;
  void write_common(JsonObject& out) const;
  // Readers copy from a const object and move out of a mutable one.
  template <class Object>
  void read_common(Object& in);
};

class SystemMessage : public BaseMessage {
 public:
  using BaseMessage::BaseMessage;
  SystemMessage() = default;
  std::string_view type() const noexcept override { return "system"; }
  std::string_view class_name() const noexcept override { return "SystemMessage"; }
  MessagePtr clone() const override { return std::make_shared<SystemMessage>(*this); }
  static SystemMessage from_json(const JsonObject& json);
  static SystemMessage from_json(JsonObject&& json);
};

class HumanMessage : public BaseMessage {
 public:
  using BaseMessage::BaseMessage;
  HumanMessage() = default;
  std::string_view type() const noexcept override { return "human"; }
  std::string_view class_name() const noexcept override { return "HumanMessage"; }
  MessagePtr clone() const override { return std::make_shared<HumanMessage>(*this); }
  static HumanMessage from_json(const JsonObject& json);
  static HumanMessage from_json(JsonObject&& json);
};

class AIMessage : public BaseMessage {
 public:
  using BaseMessage::BaseMessage;
  AIMessage(Json content_, std::vector<JsonObject> tool_calls_,
            std::optional<JsonObject> usage_metadata_ = std::nullopt, JsonObject response_metadata_ = {})
      : BaseMessage(std::move(content_)),
        tool_calls(std::move(tool_calls_)),
        usage_metadata(std::move(usage_metadata_)) {
    response_metadata = std::move(response_metadata_);
  }
  AIMessage() = default;
  std::string_view type() const noexcept override { return "ai"; }
  std::string_view class_name() const noexcept override { return "AIMessage"; }
  MessagePtr clone() const override { return std::make_shared<AIMessage>(*this); }
  JsonObject to_json() const override;
  static AIMessage from_json(const JsonObject& json);
  static AIMessage from_json(JsonObject&& json);

  // Tool-call records {"name", "args", "id"}; "id" may be missing or null.
  std::vector<JsonObject> tool_calls;
  std::optional<JsonObject> usage_metadata;

 protected:
  template <class Object>
  void read_ai(Object& in);
};

// A piece of a streamed AI answer. Chunks add up (`+=`) into the whole answer: texts are joined,
// tool calls and content parts appended, usage counts summed, metadata merged.
class AIMessageChunk : public AIMessage {
 public:
  using AIMessage::AIMessage;
  AIMessageChunk() = default;
  std::string_view type() const noexcept override { return "AIMessageChunk"; }
  std::string_view class_name() const noexcept override { return "AIMessageChunk"; }
  MessagePtr clone() const override { return std::make_shared<AIMessageChunk>(*this); }
  static AIMessageChunk from_json(const JsonObject& json);
  static AIMessageChunk from_json(JsonObject&& json);

  AIMessageChunk& operator+=(const AIMessageChunk& other);
  // The whole answer as a plain AI message.
  AIMessage to_message() const;
};

class ToolMessage : public BaseMessage {
 public:
  // A content that is neither a text nor a list of parts is kept as its text form.
  ToolMessage(Json content_ = "", std::string tool_call_id_ = {});
  std::string_view type() const noexcept override { return "tool"; }
  std::string_view class_name() const noexcept override { return "ToolMessage"; }
  MessagePtr clone() const override { return std::make_shared<ToolMessage>(*this); }
  JsonObject to_json() const override;
  static ToolMessage from_json(const JsonObject& json);
  static ToolMessage from_json(JsonObject&& json);

  std::string tool_call_id;
  Json artifact;

 private:
  template <class Object>
  static ToolMessage read(Object& in);

 public:
  std::string status = "success";
  // Call details that the agent keeps on the message ({"name", "args", "output", "time"}).
  Json tool_calls;
};

// Reads the JSON form into the message of its kind. host::ValueError for anything that is not
// an object with a known "type".
MessagePtr message_from_json(const Json& json);
// The same, moving the fields out of `json`.
MessagePtr message_from_json(Json&& json);
// True when `json` is a message in its exact JSON form already (keys, order and kinds).
bool is_exact_message_json(const JsonObject& json) noexcept;
// A JSON list of messages (a single message object is read as a list of one).
std::vector<MessagePtr> messages_from_json(const Json& json);
JsonArray messages_to_json(const std::vector<MessagePtr>& messages);

// The message as its kind, or nullptr; derived kinds match (an AIMessageChunk is an AIMessage).
template <class T>
const T* message_as(const MessagePtr& message) noexcept {
  return dynamic_cast<const T*>(message.get());
}
template <class T>
T* message_as_mutable(const MessagePtr& message) noexcept {
  return dynamic_cast<T*>(message.get());
}

template <class T, class... Args>
MessagePtr make_message(Args&&... args) {
  return std::make_shared<T>(std::forward<Args>(args)...);
}

// The content of a tool message for any value: texts and part lists as they are, anything else as
// its printed form.
Json tool_message_content(Json value);

// A tool-call record {"name", "args", "id"}.
JsonObject make_tool_call(std::string name, JsonObject args, Json id = nullptr);
// A usage map {"input_tokens", "output_tokens", "total_tokens"} (total = input + output).
JsonObject make_usage_metadata(std::int64_t input_tokens, std::int64_t output_tokens);
// Sums two usage maps: the three counts and every count of the two detail maps.
JsonObject add_usage(const JsonObject& left, const JsonObject& right);

}  // namespace langchain_core
