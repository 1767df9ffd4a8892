/*
 * Checks the in-process history through the list it shares with callers, and the behaviour it
 * takes from BaseMemory: adding in bulk, and refusing searches and formatting.
 */
#include "tavren_agents/memory/simple_memory.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "host/errors.hpp"

namespace tavren_agents::memory {
namespace {

static_assert(std::is_abstract_v<BaseMemory>);

TEST(SimpleMemory, SharesItsListUntilCleared) {
  SimpleMemory memory;
  MessageList before = memory.get_messages();
  EXPECT_TRUE(before->empty());
  EXPECT_EQ(memory.get_memory_variables().size(), 1u);
  EXPECT_EQ(memory.get_memory_variables().at("chat_history"), before);

  memory.add_message("user", "");
  memory.add_message(ChatMessage{"assistant", "hi"});
  // The list was fetched before both additions and still shows them; the empty content is kept as
  // a message.
  EXPECT_EQ(*before, (std::vector<ChatMessage>{{"user", ""}, {"assistant", "hi"}}));
  before->push_back({"tool", "appended by the caller"});
  EXPECT_EQ(memory.get_messages()->size(), 3u);

  memory.clear();
  EXPECT_EQ(before->size(), 3u);
  EXPECT_TRUE(memory.get_messages()->empty());
  memory.add_message("user", "after");
  // Three are the two added and the caller's own; the message added after clear() went to the new
  // list.
  EXPECT_EQ(before->size(), 3u);
  // Passes by not throwing: this memory needs no environment variables.
  SimpleMemory::validate_env();
}

TEST(SimpleMemory, AddsManyInOrderAndOffersNoOptionalOperations) {
  SimpleMemory memory;
  memory.add_messages({});
  memory.add_messages({{"user", "a"}, {"assistant", "b"}});
  EXPECT_EQ(*memory.get_messages(), (std::vector<ChatMessage>{{"user", "a"}, {"assistant", "b"}}));
  EXPECT_FALSE(memory.has_method(MemoryMethod::SEARCH));
  EXPECT_THROW(memory.search("q", "u"), host::AttributeError);
  EXPECT_THROW(memory.format_hits({}), host::AttributeError);
}

// A memory whose second add fails.
class FailingMemory : public SimpleMemory {
 public:
  using SimpleMemory::add_message;
  // The using-declaration keeps the overload taking role and content visible, which this override
  // would hide. The count rises before the throw, so the failed call is included.
  void add_message(const ChatMessage& message) override {
    if (++calls == 2) throw host::ValueError("second add fails");
    SimpleMemory::add_message(message);
  }
  int calls = 0;
};

TEST(BaseMemory, AddMessagesStopsAtTheFirstFailure) {
  FailingMemory memory;
  EXPECT_THROW(memory.add_messages({{"u", "1"}, {"u", "2"}, {"u", "3"}}), host::ValueError);
  EXPECT_EQ(memory.calls, 2);
  // The first message stays, with no rollback, and the third is never tried.
  EXPECT_EQ(*memory.get_messages(), (std::vector<ChatMessage>{{"u", "1"}}));
}

}  // namespace
}  // namespace tavren_agents::memory
