// The interface of every conversation memory: a chat history that can be read, added to,
// cleared and exposed as named variables. Searching, saving a turn and formatting hits are
// optional operations, offered by the memories whose has_method names them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "tavren_agents/memory/constants.hpp"
#include "tavren_agents/types/chat_message.hpp"

namespace tavren_agents::memory {

using types::ChatMessage;
// The messages of a memory, shared (not copied) with every caller that obtains them.
using MessageList = std::shared_ptr<std::vector<ChatMessage>>;
using MemoryVariables = std::map<std::string, MessageList>;

class BaseMemory {
 public:
  virtual ~BaseMemory() = default;

  // The class-level check of the environment that the factory runs before constructing a
  // memory. This default does nothing; a class that needs settings declares its own.
  static void validate_env() {}

  virtual MessageList get_messages() = 0;
  virtual void add_message(const ChatMessage& message) = 0;
  // add_message for each message, in order; the first failure ends the loop and propagates.
  void add_messages(const std::vector<ChatMessage>& messages);
  virtual void clear() = 0;
  // {"chat_history": get_messages()}.
  MemoryVariables get_memory_variables();

  // Whether the memory offers the operation of that name (the values of MemoryMethod).
  virtual bool has_method(std::string_view name) const;
  // The optional operations. Memories that do not offer one raise host::AttributeError.
  virtual host::JsonArray search(std::string_view query, const std::string& user_id,
                                 std::optional<std::int64_t> limit = std::nullopt);
  virtual void save_interaction(std::string_view user_text, std::string_view ai_text, const std::string& user_id);
  virtual std::string format_hits(const host::JsonArray& hits, std::int64_t max_items = MemoryDefaults::MAX_ITEMS);

  virtual std::string_view class_name() const = 0;
};

}  // namespace tavren_agents::memory
