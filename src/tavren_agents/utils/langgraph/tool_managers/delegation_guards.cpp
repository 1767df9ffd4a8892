#include "tavren_agents/utils/langgraph/tool_managers/delegation_guards.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "tavren_agents/utils/langgraph/tool_managers/delegation_agent_access.hpp"
#include "tavren_agents/utils/langgraph/tool_managers/delegation_tool_manager.hpp"

namespace tavren_agents::utils::langgraph::tool_managers::detail {

namespace {

// The threads held by the delegations running in this task's chain, outermost first.
std::vector<TurnKey> held_turns() {
  std::vector<TurnKey> keys;
  if (const auto chain = _DELEGATION_CHAIN_CVAR.get())
    for (const auto& link : *chain)
      if (!link.thread_id.empty()) keys.emplace_back(link.agent, link.thread_id);
  return keys;
}

// Every lock of a sub-agent thread in the process, who holds it and who waits for what.
struct TurnRegistry {
  struct Waiter {
    std::vector<TurnKey> holding;  // the threads its chain holds
    TurnKey wanted;
  };

  std::mutex mutex;
  std::map<TurnKey, std::weak_ptr<host::AsyncLock>> locks;
  std::set<TurnKey> held;
  std::list<Waiter> waiters;

  static TurnRegistry& instance() {
    static TurnRegistry registry;
    return registry;
  }

  std::shared_ptr<host::AsyncLock> lock_for(const TurnKey& key) {
    auto& slot = locks[key];
    if (auto lock = slot.lock()) return lock;
    auto lock = std::make_shared<host::AsyncLock>();
    slot = lock;
    if (locks.size() > 256) std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
    return lock;
  }

  // Whether the holder of `wanted`, or a delegation below it, waits for a thread that `holding`
  // holds: then neither side would ever go on.
  bool closes_a_circle(const std::vector<TurnKey>& holding, const TurnKey& wanted) const {
    std::vector<TurnKey> frontier{wanted};
    std::set<TurnKey> seen{wanted};
    while (!frontier.empty()) {
      const TurnKey key = frontier.back();
      frontier.pop_back();
      if (!held.contains(key)) continue;
      for (const auto& waiter : waiters) {
        if (std::find(waiter.holding.begin(), waiter.holding.end(), key) == waiter.holding.end()) continue;
        if (std::find(holding.begin(), holding.end(), waiter.wanted) != holding.end()) return true;
        if (seen.insert(waiter.wanted).second) frontier.push_back(waiter.wanted);
      }
    }
    return false;
  }
};

// Removes a waiter when its wait ends, however it ends.
class WaitEntry {
 public:
  explicit WaitEntry(std::list<TurnRegistry::Waiter>::iterator position) : position_(position) {}
  ~WaitEntry() {
    auto& registry = TurnRegistry::instance();
    std::lock_guard guard(registry.mutex);
    registry.waiters.erase(position_);
  }
  WaitEntry(const WaitEntry&) = delete;
  WaitEntry& operator=(const WaitEntry&) = delete;

 private:
  std::list<TurnRegistry::Waiter>::iterator position_;
};

}  // namespace

ChainScope::ChainScope(const agent::BaseAgent* parent, const agent::BaseAgent& sub_agent, std::optional<TurnKey> turn) {
  std::vector<DelegationChainLink> chain;
  if (const auto held = _DELEGATION_CHAIN_CVAR.get()) chain = *held;
  if (chain.empty() && parent) chain.push_back({parent, agent_name(*parent), false, ""});
  const std::string& name = agent_name(sub_agent);
  for (const auto& link : chain) {
    if (link.agent != &sub_agent) continue;
    std::string path;
    for (const auto& step : chain) path += step.name + " -> ";
    throw host::RecursionError(fmt::format(
        "Delegation cycle: agent '{}' is already running in this delegation chain ({}{})", name, path, name));
  }
  chain.push_back({&sub_agent, name, true, turn ? turn->second : std::string()});
  token_.emplace(_DELEGATION_CHAIN_CVAR.set(std::make_shared<const std::vector<DelegationChainLink>>(std::move(chain))));
}

ChainScope::~ChainScope() {
  try {
    if (token_) _DELEGATION_CHAIN_CVAR.reset(*token_);
  } catch (...) {
  }
}

ThreadTurn::~ThreadTurn() {
  if (!key || !guard.owns_lock()) return;
  auto& registry = TurnRegistry::instance();
  std::lock_guard lock_guard(registry.mutex);
  registry.held.erase(*key);
}

std::optional<TurnKey> turn_key(const agent::BaseAgent& agent, const host::JsonObject& configurable_kwargs) {
  const host::Json* configurable = configurable_kwargs.if_contains("configurable");
  if (!configurable || !configurable->is_object() || configurable->get_object().empty()) return std::nullopt;
  return TurnKey{&agent, host::py_str(configurable->get_object().begin()->value())};
}

host::Task<ThreadTurn> take_turn(std::optional<TurnKey> key, std::string agent_name) {
  ThreadTurn turn;
  if (!key) co_return turn;
  auto& registry = TurnRegistry::instance();
  std::vector<TurnKey> holding = held_turns();
  // The chain already names this call's own thread last; it holds that one only once it has it.
  if (!holding.empty() && holding.back() == *key) holding.pop_back();
  std::optional<WaitEntry> waiting;
  {
    std::lock_guard guard(registry.mutex);
    if (registry.closes_a_circle(holding, *key))
      throw host::RecursionError(fmt::format(
          "Delegation deadlock: agent '{}' under thread '{}' is held by a delegation that waits for this one",
          agent_name, key->second));
    turn.lock = registry.lock_for(*key);
    registry.waiters.push_back({std::move(holding), *key});
    waiting.emplace(std::prev(registry.waiters.end()));
  }
  turn.guard = co_await turn.lock->scoped_lock();
  waiting.reset();
  {
    std::lock_guard guard(registry.mutex);
    registry.held.insert(*key);
  }
  turn.key = std::move(key);
  co_return turn;
}

}  // namespace tavren_agents::utils::langgraph::tool_managers::detail
