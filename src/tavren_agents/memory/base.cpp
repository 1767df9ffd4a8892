/*
 * Supplies what memory backends can share: bulk adding and the variables map are built on the
 * virtual add_message and get_messages, while each optional operation refuses by raising. A
 * backend that overrides one of those operations must override has_method too, since it answers
 * false here for every name.
 */
#include "tavren_agents/memory/base.hpp"

#include "host/errors.hpp"

namespace tavren_agents::memory {

namespace {

[[noreturn]] void not_offered(const BaseMemory& memory, std::string_view name) {
  throw host::AttributeError("'" + std::string(memory.class_name()) + "' object has no attribute '" +
                             std::string(name) + "'");
}

}  // namespace

void BaseMemory::add_messages(const std::vector<ChatMessage>& messages) {
  for (const ChatMessage& message : messages) add_message(message);
}

// The map holds the very list get_messages returned, so a change made through it reaches that
// list.
MemoryVariables BaseMemory::get_memory_variables() { return {{"chat_history", get_messages()}}; }

bool BaseMemory::has_method(std::string_view) const { return false; }

host::JsonArray BaseMemory::search(std::string_view, const std::string&, std::optional<std::int64_t>) {
  not_offered(*this, MemoryMethod::SEARCH);
}

void BaseMemory::save_interaction(std::string_view, std::string_view, const std::string&) {
  not_offered(*this, MemoryMethod::SAVE_INTERACTION);
}

std::string BaseMemory::format_hits(const host::JsonArray&, std::int64_t) {
  not_offered(*this, MemoryMethod::FORMAT_HITS);
}

}  // namespace tavren_agents::memory
