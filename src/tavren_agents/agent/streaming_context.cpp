/*
 * Lets streams of one owner and thread id go one at a time. A stream is counted into a shared
 * table before it waits for the turn's lock, and the handle it gets back unlocks the turn and
 * counts it out when the last copy goes. An entry lasts only while its count is above zero.
 */
#include "tavren_agents/agent/streaming_context.hpp"

#include "host/sync.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace tavren_agents::agent {

namespace {

struct Turn {
  host::AsyncLock lock;
  std::size_t users = 0;  // streams holding or waiting for this turn
};

using TurnKey = std::pair<const void*, std::string>;

// Agents may stream on several loops (blocking runs use worker threads): the table is shared.
std::mutex turns_mutex;
std::map<TurnKey, std::shared_ptr<Turn>>& turns() {
  static std::map<TurnKey, std::shared_ptr<Turn>> table;
  return table;
}

std::shared_ptr<Turn> enter(const TurnKey& key) {
  std::lock_guard guard(turns_mutex);
  auto& slot = turns()[key];
  if (!slot) slot = std::make_shared<Turn>();
  ++slot->users;
  return slot;
}

void leave(const TurnKey& key) {
  std::lock_guard guard(turns_mutex);
  auto it = turns().find(key);
  // With one holder and one waiter, the holder's exit takes users from 2 to 1 and the entry stays
  // for the waiter.
  if (it != turns().end() && --it->second->users == 0) turns().erase(it);
}

}  // namespace

host::Task<std::shared_ptr<void>> StreamTurns::acquire(const void* owner, std::string thread_id) {
  TurnKey key{owner, std::move(thread_id)};
  std::shared_ptr<Turn> turn = enter(key);
  try {
    co_await turn->lock.lock();
  } catch (...) {
    leave(key);
    throw;
  }
  co_return std::shared_ptr<void>(turn.get(), [key = std::move(key), turn](void*) {
    // Unlocks before leaving: were the entry erased first, a newcomer could make a second Turn for
    // the key and lock it while this one is still held.
    turn->lock.unlock();
    leave(key);
  });
}

std::size_t StreamTurns::active(const void* owner) {
  std::lock_guard guard(turns_mutex);
  std::size_t count = 0;
  // Waiting streams count too: one holder and two waiters on a thread give 3.
  for (const auto& [key, turn] : turns())
    if (key.first == owner) count += turn->users;
  return count;
}

}  // namespace tavren_agents::agent
