// A graph's state, and the updates that nodes return.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "host/json.hpp"
#include "platform/langchain_core/live_objects.hpp"
#include "platform/langgraph/command.hpp"

namespace langgraph {

// The values of the JSON channels, and the live objects of the object channels. While a node
// runs, the managed channels (is_last_step, remaining_steps) are among the values.
struct State {
  host::JsonObject values;
  langchain_core::LiveObjects objects;

  State() = default;
  State(host::JsonObject values_) : values(std::move(values_)) {}  // NOLINT: implicit on purpose

  const host::Json* get(std::string_view key) const noexcept { return values.if_contains(key); }
};

// What a node returns: the channels it changes (only those), and optionally the next node to run
// besides the graph's edges. A null value for an object channel sets it to none.
struct StateUpdate : State {
  std::optional<std::string> goto_;

  StateUpdate() = default;
  StateUpdate(host::JsonObject values_) : State(std::move(values_)) {}  // NOLINT: implicit on purpose
  static StateUpdate from_command(const Command& command) {
    StateUpdate u(command.update);
    u.goto_ = command.goto_;
    return u;
  }
};

// What a node throws when its run is cut (cancelled, timed out, its stream closed) after part of
// its work finished and took effect, a tool call that ran, say: the run applies `update` and
// checkpoints the state before `cause` goes on, so that the thread keeps what happened. Like the
// cancellation it mostly carries, it is no std::exception, which handlers of errors would take.
struct NodeCutShort {
  StateUpdate update;
  std::exception_ptr cause;
};

}  // namespace langgraph
