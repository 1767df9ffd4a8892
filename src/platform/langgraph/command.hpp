// A graph command: what a node or a tool returns to change the graph's state and, optionally, to
// route the run or resume an interrupted one.
//
// The update is a plain JSON object keyed by state channel, merged through each channel's reducer.
// Values that are records rather than plain data travel in their JSON state form, e.g. source
// chunks as tavren_core::Chunk::to_state_json(), so an update needs no side slot for live objects.
#pragma once

#include "host/json.hpp"

#include <optional>
#include <string>

namespace langgraph {

struct Command {
  host::JsonObject update;
  std::optional<std::string> goto_;
  std::optional<host::Json> resume;

  // {"update", "goto", "resume"}; unset parts are null.
  host::JsonObject to_json() const;

  friend bool operator==(const Command&, const Command&) = default;
};

}  // namespace langgraph
