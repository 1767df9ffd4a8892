// The blocking `run` of the agents. It is refused on a thread whose loop is running: waiting there
// would stall that loop. It runs on a fresh loop that ends with it; the MCP sessions it uses live
// on the sessions loop (see BaseAgent), and once the last blocking run of the agent has ended they
// close when no call of any run uses them any more, so that no server process runs on unattended.
#pragma once

#include "host/json.hpp"
#include "host/task.hpp"

namespace tavren_agents::agent {
class BaseAgent;
}  // namespace tavren_agents::agent

namespace tavren_agents::agent::detail {

// host::RuntimeError when the calling thread runs a loop; the message points to arun().
void refuse_inside_running_loop();

// Awaits `run` as one of the agent's blocking runs (the body run_blocking runs); the last of them
// to end closes the agent's MCP sessions once no call uses them. A host::CancelledError out of
// `run` comes out as a host::RuntimeError: nobody outside the run can have cancelled it.
host::Task<host::Json> blocking_run(BaseAgent& agent, host::Task<host::Json> run);

}  // namespace tavren_agents::agent::detail
