// Shared pieces of the base executor's translation units.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/logging.hpp"
#include "tavren_agents/agent/base_agent.hpp"
#include "tavren_agents/types/a2a_events.hpp"

namespace tavren_agents::a2a::server::detail {

host::Logger& base_executor_logger();

// The event's "content" as text. A missing key is a KeyError, as a plain look-up would be; a
// null reads as the empty text and any other value as its text form.
std::string event_content(const types::A2AEvent& chunk);

// `candidate` as the agent kind an executor serves; otherwise a TypeError of `expected` followed
// by the class name of what was given ("NoneType" for none).
template <class Agent>
std::shared_ptr<Agent> agent_of_kind(const std::shared_ptr<agent::BaseAgent>& candidate, std::string_view expected) {
  auto typed = std::dynamic_pointer_cast<Agent>(candidate);
  if (!typed) {
    const std::string got = candidate ? std::string(candidate->class_name()) : std::string("NoneType");
    throw host::TypeError(std::string(expected) + got);
  }
  return typed;
}

// Python's spelling of a flag inside log lines.
inline std::string_view py_bool(bool value) { return value ? "True" : "False"; }

}  // namespace tavren_agents::a2a::server::detail
