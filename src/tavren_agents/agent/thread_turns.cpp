#include "tavren_agents/agent/thread_turns.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/context.hpp"
#include "host/errors.hpp"
#include "host/sync.hpp"

namespace tavren_agents::agent {

namespace {

using TurnKey = ThreadTurns::Key;

// A turn as the runs nested in its run see it: by its key and the serial of that holding, so that
// a configuration that outlives its run neither keeps the turn nor takes a later holding of it for
// its run's.
struct HeldThreadTurn {
  TurnKey key;
  std::uint64_t serial;
};
using HeldThreadTurns = std::vector<HeldThreadTurn>;

// The turns a run carries in its graph configuration, under this key of its live objects.
constexpr std::string_view kCarriedTurnsKey = "tavren_agents.thread_turns";

// The turns of the run that an Awaiting names, for the first run that takes its turns under it.
struct AwaitingTurns {
  explicit AwaitingTurns(std::shared_ptr<const HeldThreadTurns> turns_) : turns(std::move(turns_)) {}
  const std::shared_ptr<const HeldThreadTurns> turns;
  // Taken by that first run: a run started from that run's tools and left running is not awaited.
  // Tasks and blocking runs share the record, on any thread.
  std::atomic<bool> taken{false};
};
host::ContextVar<std::shared_ptr<AwaitingTurns>> awaited_by_var{"tavren_agents_awaited_by", nullptr};

struct ThreadTurn {
  host::AsyncLock lock;
  std::size_t users = 0;  // runs holding or waiting for it
  // The serial of its holding; 0 while it passes from one run to the next.
  std::uint64_t holder = 0;
};

// A run waiting for a turn, with the turns held by the runs it is nested in and by itself.
struct ThreadTurnWaiter {
  HeldThreadTurns holding;
  TurnKey wanted;
};

bool holds_turn(const HeldThreadTurns& turns, const TurnKey& key) {
  return std::any_of(turns.begin(), turns.end(), [&](const HeldThreadTurn& turn) { return turn.key == key; });
}

// Every turn that a run holds or waits for, in the process; guarded by `mutex`.
struct ThreadTurnTable {
  std::mutex mutex;
  std::map<TurnKey, std::shared_ptr<ThreadTurn>> turns;
  std::list<ThreadTurnWaiter> waiters;
  std::uint64_t last_serial = 0;

  // Kept for the life of the process: a run may let go of its turn while statics are destroyed.
  static ThreadTurnTable& instance() {
    static ThreadTurnTable* const table = new ThreadTurnTable;
    return *table;
  }

  // The serial of the holding of `key`'s turn; 0 when no run holds it.
  std::uint64_t holder_of(const TurnKey& key) const {
    auto found = turns.find(key);
    return found == turns.end() ? 0 : found->second->holder;
  }

  // The turns of `listed` that their holdings still hold.
  HeldThreadTurns still_held(const HeldThreadTurns& listed) const {
    HeldThreadTurns kept;
    for (const HeldThreadTurn& turn : listed)
      if (holder_of(turn.key) == turn.serial) kept.push_back(turn);
    return kept;
  }

  // Whether a run for which the runs awaiting it hold `holding` would wait for ever for `wanted`:
  // one of them holds it, or its holder awaits a run that waits (perhaps through further such
  // waits) for a turn in `holding`.
  bool closes_a_circle(const HeldThreadTurns& holding, const TurnKey& wanted) const {
    if (holds_turn(holding, wanted)) return true;
    std::vector<TurnKey> frontier{wanted};
    std::set<TurnKey> seen{wanted};
    while (!frontier.empty()) {
      const TurnKey key = std::move(frontier.back());
      frontier.pop_back();
      const std::uint64_t holder = holder_of(key);
      if (holder == 0) continue;
      for (const ThreadTurnWaiter& waiter : waiters) {
        const bool nested = std::any_of(waiter.holding.begin(), waiter.holding.end(), [&](const HeldThreadTurn& turn) {
          return turn.key == key && turn.serial == holder;
        });
        if (!nested) continue;
        if (holds_turn(holding, waiter.wanted)) return true;
        if (seen.insert(waiter.wanted).second) frontier.push_back(waiter.wanted);
      }
    }
    return false;
  }

  // With `mutex` held: one user fewer of `key`'s turn, whose entry goes with its last user.
  void leave(const TurnKey& key) {
    auto found = turns.find(key);
    if (found != turns.end() && --found->second->users == 0) turns.erase(found);
  }
};

// The turns of the run that awaits the one starting here, once: the next run to ask finds none.
HeldThreadTurns take_awaiting_turns() {
  const std::shared_ptr<AwaitingTurns> awaiting = awaited_by_var.get();
  if (!awaiting || awaiting->taken.exchange(true)) return {};
  return *awaiting->turns;
}

// A run's holding of one turn: its serial, and the hold that lets go of it.
struct TakenTurn {
  std::uint64_t serial = 0;
  std::shared_ptr<void> release;
};

// Waits for the turn of `key` for a run for which the runs awaiting it and itself hold `holding`.
host::Task<TakenTurn> take_one(TurnKey key, HeldThreadTurns holding, std::string agent_name) {
  ThreadTurnTable& table = ThreadTurnTable::instance();
  std::shared_ptr<ThreadTurn> turn;
  std::list<ThreadTurnWaiter>::iterator waiting;
  {
    const std::lock_guard guard(table.mutex);
    HeldThreadTurns held = table.still_held(holding);
    if (table.closes_a_circle(held, key))
      throw host::RecursionError(fmt::format(
          "Turn deadlock: agent '{}' under thread '{}' is held by a run that waits for this one", agent_name,
          key.thread_id));
    std::shared_ptr<ThreadTurn>& slot = table.turns[key];
    if (!slot) slot = std::make_shared<ThreadTurn>();
    ++slot->users;
    turn = slot;
    waiting = table.waiters.insert(table.waiters.end(), ThreadTurnWaiter{std::move(held), key});
  }
  try {
    co_await turn->lock.lock();
  } catch (...) {
    // Cancelled while waiting: it leaves the queue and the table.
    const std::lock_guard guard(table.mutex);
    table.waiters.erase(waiting);
    table.leave(key);
    throw;
  }
  TakenTurn taken;
  {
    const std::lock_guard guard(table.mutex);
    table.waiters.erase(waiting);
    taken.serial = ++table.last_serial;
    turn->holder = taken.serial;
  }
  taken.release = std::shared_ptr<void>(turn.get(), [key = std::move(key), turn](void*) {
    ThreadTurnTable& table = ThreadTurnTable::instance();
    const std::lock_guard guard(table.mutex);
    turn->holder = 0;
    turn->lock.unlock();
    table.leave(key);
  });
  co_return taken;
}

}  // namespace

struct ThreadTurns::Held {
  // The turns of the runs it is nested in, then its own.
  HeldThreadTurns turns;
  std::vector<std::shared_ptr<void>> releases;
};

host::Task<ThreadTurns::Turn> ThreadTurns::take(std::vector<Key> keys, std::string agent_name) {
  auto held = std::make_shared<Held>();
  held->turns = take_awaiting_turns();
  for (Key& key : keys) {
    TakenTurn taken = co_await take_one(key, held->turns, agent_name);
    held->releases.push_back(std::move(taken.release));
    held->turns.push_back(HeldThreadTurn{std::move(key), taken.serial});
  }
  co_return held;
}

void ThreadTurns::carry(langchain_core::LiveObjects& objects, const Turn& turn) {
  if (turn) objects.set_shared(kCarriedTurnsKey, std::make_shared<const HeldThreadTurns>(turn->turns));
}

ThreadTurns::Awaiting::Awaiting(const langchain_core::RunnableConfig& config) {
  std::shared_ptr<const HeldThreadTurns> turns = config.objects.get_shared<const HeldThreadTurns>(kCarriedTurnsKey);
  // Code that is no run of its own (an agent that takes no turns, say) hands on what it was given.
  if (turns) token_.emplace(awaited_by_var.set(std::make_shared<AwaitingTurns>(std::move(turns))));
}

ThreadTurns::Awaiting::~Awaiting() {
  if (!token_) return;
  try {
    awaited_by_var.reset(*token_);
  } catch (...) {
    // A token of another context: that context's value goes with it.
  }
}

std::size_t ThreadTurns::active(const void* owner) {
  ThreadTurnTable& table = ThreadTurnTable::instance();
  const std::lock_guard guard(table.mutex);
  std::size_t count = 0;
  for (const auto& [key, turn] : table.turns)
    if (key.owner == owner) count += turn->users;
  return count;
}

}  // namespace tavren_agents::agent
