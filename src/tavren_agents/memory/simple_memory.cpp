/*
 * Keeps a chat history in one list shared with its callers, which is why clearing puts a new list
 * in place instead of emptying the old one.
 */
#include "tavren_agents/memory/simple_memory.hpp"

namespace tavren_agents::memory {

SimpleMemory::SimpleMemory() : messages_(std::make_shared<std::vector<ChatMessage>>()) {}

void SimpleMemory::add_message(const ChatMessage& message) { messages_->push_back(message); }

void SimpleMemory::add_message(std::string role, std::string content) {
  messages_->push_back(ChatMessage{std::move(role), std::move(content)});
}

void SimpleMemory::clear() { messages_ = std::make_shared<std::vector<ChatMessage>>(); }

}  // namespace tavren_agents::memory
