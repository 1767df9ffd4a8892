#include "tavren_agents/agent/thread_turns.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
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
#include "host/logging.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "tavren_agents/agent/base_langgraph_agent_internal.hpp"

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

host::Logger& thread_turns_logger() { return detail::base_langgraph_agent_logger(); }

std::atomic<double> long_wait_seconds{ThreadTurns::kLongWaitSeconds};

// A run that takes turns, as the runs that wait for them see it: what it is, as their warnings
// name it, whether one of them waits for a turn it holds, and what it does once one does. Its
// other fields are guarded by the table's mutex; `warned` belongs to its own loop, where its
// waits and their warnings run.
struct TurnTaker {
  TurnTaker(std::string agent_name_, std::string held_by_)
      : agent_name(std::move(agent_name_)), held_by(std::move(held_by_)) {}
  const std::string agent_name;
  const std::string held_by;
  bool waited_for = false;
  std::function<void()> run_on;
  bool warned = false;  // it said that it waits long: once, whichever turn it waits for

  // Notes that a run waits for a turn it holds; what to call, outside the mutex, when that is news.
  std::function<void()> note_waiter() {
    if (waited_for) return {};
    waited_for = true;
    return std::exchange(run_on, {});
  }
};

// Calls what a holder does once its turn is waited for. That is the holder's business: a failure
// of it must not fail the run that waits.
void tell_holder(const std::function<void()>& run_on) noexcept {
  if (!run_on) return;
  try {
    run_on();
  } catch (...) {
    // The holder then goes on as it would without a waiter, and the waiter waits for it.
  }
}

struct ThreadTurn {
  host::AsyncLock lock;
  std::size_t users = 0;  // runs holding or waiting for it
  // The serial of its holding; 0 while it passes from one run to the next.
  std::uint64_t holder = 0;
  // The run that holds it; null while it passes from one run to the next.
  std::shared_ptr<TurnTaker> holding;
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

// Says once, after the long wait, that `taker`'s run still waits for `key`'s turn, and what holds
// it. Cancelled when the wait ends.
host::Task<> warn_when_waiting_long(std::shared_ptr<ThreadTurn> turn, TurnKey key,
                                    std::shared_ptr<TurnTaker> taker) {
  const double seconds = long_wait_seconds.load();
  co_await host::sleep(seconds);
  if (std::exchange(taker->warned, true)) co_return;
  ThreadTurnTable& table = ThreadTurnTable::instance();
  std::string held_by;
  {
    const std::lock_guard guard(table.mutex);
    // None only while the turn passes from one run to the next, at this very moment.
    held_by = turn->holding ? turn->holding->held_by : "the run it passes to";
  }
  try {
    thread_turns_logger().warning(
        "Agent '{}': a run has waited {} s for its turn on thread '{}' in namespace '{}', held by {}",
        taker->agent_name, seconds, key.thread_id, key.name_space, held_by);
  } catch (...) {
    // A log sink that fails costs the warning only.
  }
}

// Waits for the turn of `key` for a run for which the runs awaiting it and itself hold `holding`.
host::Task<TakenTurn> take_one(TurnKey key, HeldThreadTurns holding, std::shared_ptr<TurnTaker> taker) {
  ThreadTurnTable& table = ThreadTurnTable::instance();
  std::shared_ptr<ThreadTurn> turn;
  std::list<ThreadTurnWaiter>::iterator waiting;
  std::function<void()> holder_runs_on;
  bool free = false;
  {
    const std::lock_guard guard(table.mutex);
    HeldThreadTurns held = table.still_held(holding);
    if (table.closes_a_circle(held, key))
      throw host::RecursionError(fmt::format(
          "Turn deadlock: agent '{}' under thread '{}' is held by a run that waits for this one", taker->agent_name,
          key.thread_id));
    std::shared_ptr<ThreadTurn>& slot = table.turns[key];
    if (!slot) slot = std::make_shared<ThreadTurn>();
    ++slot->users;
    turn = slot;
    waiting = table.waiters.insert(table.waiters.end(), ThreadTurnWaiter{std::move(held), key});
    free = turn->lock.try_lock();
    // A holding run hears of the wait; one that is only being handed the turn hears of it when it
    // takes it, below.
    if (!free && turn->holding) holder_runs_on = turn->holding->note_waiter();
  }
  tell_holder(holder_runs_on);
  if (!free) {
    host::TaskHandle<> warning;
    try {
      warning = host::create_task(warn_when_waiting_long(turn, key, taker));
      co_await turn->lock.lock();
    } catch (...) {
      // Cancelled while waiting: it leaves the queue and the table.
      warning.cancel();
      const std::lock_guard guard(table.mutex);
      table.waiters.erase(waiting);
      table.leave(key);
      throw;
    }
    warning.cancel();
  }
  TakenTurn taken;
  std::function<void()> runs_on;
  {
    const std::lock_guard guard(table.mutex);
    table.waiters.erase(waiting);
    taken.serial = ++table.last_serial;
    turn->holder = taken.serial;
    turn->holding = taker;
    // Runs that came while the turn passed to this one wait for it.
    if (turn->users > 1) runs_on = taker->note_waiter();
  }
  tell_holder(runs_on);
  taken.release = std::shared_ptr<void>(turn.get(), [key = std::move(key), turn](void*) {
    ThreadTurnTable& table = ThreadTurnTable::instance();
    const std::lock_guard guard(table.mutex);
    turn->holder = 0;
    turn->holding.reset();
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
  // The run as the runs that wait for its own turns see it.
  std::shared_ptr<TurnTaker> taker;
};

host::Task<ThreadTurns::Turn> ThreadTurns::take(std::vector<Key> keys, std::string agent_name, Holder holder) {
  auto held = std::make_shared<Held>();
  held->turns = take_awaiting_turns();
  std::string held_by = holder == Holder::stream
                            ? fmt::format("a stream of agent '{}' not read to its end", agent_name)
                            : fmt::format("a run of agent '{}'", agent_name);
  held->taker = std::make_shared<TurnTaker>(std::move(agent_name), std::move(held_by));
  for (Key& key : keys) {
    TakenTurn taken = co_await take_one(key, held->turns, held->taker);
    held->releases.push_back(std::move(taken.release));
    held->turns.push_back(HeldThreadTurn{std::move(key), taken.serial});
  }
  co_return held;
}

void ThreadTurns::when_waited_for(const Turn& turn, std::function<void()> run_on) {
  if (!turn) return;
  ThreadTurnTable& table = ThreadTurnTable::instance();
  {
    const std::lock_guard guard(table.mutex);
    if (!turn->taker->waited_for) {
      turn->taker->run_on = std::move(run_on);
      return;
    }
  }
  tell_holder(run_on);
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

void ThreadTurns::set_long_wait_for_tests(double seconds) { long_wait_seconds.store(seconds); }

std::size_t ThreadTurns::active(const void* owner) {
  ThreadTurnTable& table = ThreadTurnTable::instance();
  const std::lock_guard guard(table.mutex);
  std::size_t count = 0;
  for (const auto& [key, turn] : table.turns)
    if (key.owner == owner) count += turn->users;
  return count;
}

}  // namespace tavren_agents::agent
