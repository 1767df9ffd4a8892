// A chat history kept in the process, forgotten when the object goes away. Not for use from
// several threads at once: the list it hands out is shared, unguarded.
#pragma once

#include "tavren_agents/memory/base.hpp"

namespace tavren_agents::memory {

class SimpleMemory : public BaseMemory {
 public:
  SimpleMemory();

  // Appends the message. A ChatMessage is a value, so the list holds a copy of it; the list
  // itself is what callers share.
  void add_message(const ChatMessage& message) override;
  // Appends a message built from the role and the content.
  void add_message(std::string role, std::string content);
  // The list itself: later additions show in it, and what the caller appends is part of it.
  MessageList get_messages() override { return messages_; }
  // Starts a new empty list; lists handed out before keep their items.
  void clear() override;

  std::string_view class_name() const override { return "SimpleMemory"; }

 private:
  MessageList messages_;
};

}  // namespace tavren_agents::memory
