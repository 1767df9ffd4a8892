// The guards of one delegation call: its place in the chain of nested delegations (no cycles; a
// chain may be as deep as it likes) and its turn on the sub-agent's thread.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/context.hpp"
#include "host/json.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"

namespace tavren_agents::agent {
class BaseAgent;
}  // namespace tavren_agents::agent

namespace tavren_agents::utils::langgraph::tool_managers::detail {

// A sub-agent's thread: the agent and the thread id it runs under.
using TurnKey = std::pair<const void*, std::string>;

// Extends the running chain by `sub_agent` for the lifetime of the scope. host::RecursionError
// when the agent is in the chain already (it would call itself).
class ChainScope {
 public:
  ChainScope(const agent::BaseAgent* parent, const agent::BaseAgent& sub_agent, std::optional<TurnKey> turn);
  ~ChainScope();
  ChainScope(const ChainScope&) = delete;
  ChainScope& operator=(const ChainScope&) = delete;

 private:
  std::optional<host::ContextToken> token_;
};

// The sub-agent's thread held by one delegation; released when it goes.
class ThreadTurn {
 public:
  ThreadTurn() = default;
  ThreadTurn(ThreadTurn&& other) noexcept = default;
  ThreadTurn& operator=(ThreadTurn&& other) noexcept = default;
  ~ThreadTurn();

  std::optional<TurnKey> key;
  std::shared_ptr<host::AsyncLock> lock;
  host::AsyncLock::Guard guard;
};

// The thread that the configurable arguments give the sub-agent, if any.
std::optional<TurnKey> turn_key(const agent::BaseAgent& agent, const host::JsonObject& configurable_kwargs);

// Waits until no other delegation runs the sub-agent under that thread. Two delegations that would
// each wait for the other (say A runs B and C at once, and B then calls C while C calls B) end
// with host::RecursionError in the one whose wait would close the circle.
host::Task<ThreadTurn> take_turn(std::optional<TurnKey> key, std::string agent_name);

}  // namespace tavren_agents::utils::langgraph::tool_managers::detail
