// The blocking `run` of the agents. It is refused on a thread whose loop is running: waiting there
// would stall that loop, and deadlock it when the MCP sessions the run needs live on it. It runs
// on a fresh loop that ends with it, so the MCP servers a blocking run starts are started on a loop
// that all blocking runs of the agent share instead (see BaseAgent): blocking runs that overlap use
// the same sessions, and the last of them to end closes them, so that no server process runs on
// unattended and no connection outlives the loop it was made on.
#pragma once

#include "host/json.hpp"
#include "host/task.hpp"

namespace tavren_agents::agent {
class BaseAgent;
}  // namespace tavren_agents::agent

namespace tavren_agents::agent::detail {

// host::RuntimeError when the calling thread runs a loop.
void refuse_inside_running_loop();

// Awaits `run` as one of the agent's blocking runs (the body run_blocking runs): the MCP servers it
// starts go to the loop the agent's blocking runs share, and when it is the last of them to end,
// it closes the client started there and ends that loop.
host::Task<host::Json> blocking_run(BaseAgent& agent, host::Task<host::Json> run);

}  // namespace tavren_agents::agent::detail
