// The blocking `run` of the agents. It is refused on a thread whose loop is running: waiting there
// would stall that loop, and deadlock it when the MCP sessions the run needs live on it. It runs
// on a fresh loop that closes, before it ends, the MCP sessions the run started on it, so that no
// server process runs on unattended and no connection outlives the loop it was made on.
#pragma once

#include <memory>

#include "host/json.hpp"
#include "host/task.hpp"

namespace tavren_agents::agent {
class BaseAgent;
}  // namespace tavren_agents::agent

namespace tavren_agents::agent::detail {

// host::RuntimeError when the calling thread runs a loop.
void refuse_inside_running_loop();

// Awaits `run`, then the agent's clean-up unless the MCP client it ends with is `kept_client`: a
// client that was running before the run, on a loop that outlives this one. Compared by owner, not
// by address: a client the run replaced may leave its address to the new one.
host::Task<host::Json> run_then_close_started_mcp(BaseAgent& agent, host::Task<host::Json> run,
                                                  std::weak_ptr<const void> kept_client);

}  // namespace tavren_agents::agent::detail
