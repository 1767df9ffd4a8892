// Shared pieces of the base executor's translation units.
#pragma once

#include <string>
#include <string_view>

#include "host/json.hpp"
#include "host/logging.hpp"
#include "tavren_agents/types/a2a_events.hpp"

namespace tavren_agents::a2a::server::detail {

host::Logger& base_executor_logger();

// The event's "content" as text. A missing key is a KeyError, as a plain look-up would be; a
// null reads as the empty text and any other value as its text form.
std::string event_content(const types::A2AEvent& chunk);

// Python's spelling of a flag inside log lines.
inline std::string_view py_bool(bool value) { return value ? "True" : "False"; }

}  // namespace tavren_agents::a2a::server::detail
