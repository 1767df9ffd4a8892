// The blocking `run` of the agents. It is refused on a thread whose loop is running: waiting there
// would stall that loop. It runs on a fresh loop that ends with it; the MCP sessions it uses live
// on the sessions loop (see BaseAgent), and once the last blocking run of the agent has ended they
// close when no run holds them and no call uses them any more, so that no server process runs on
// unattended. The same holds for the agents whose runs it runs inside (sub-agents it delegates
// to): each of them counts it as one of its own blocking runs from its first run inside it.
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
// to end closes the agent's MCP sessions once nothing uses them, and so does every agent that
// joined it. A host::CancelledError out of `run` comes out as a host::RuntimeError: nobody outside
// the run can have cancelled it.
host::Task<host::Json> blocking_run(BaseAgent& agent, host::Task<host::Json> run);

// Counts `agent` (held by a std::shared_ptr) in the blocking run the calling code is part of, if
// any and once: called by every run of an agent with an MCP client at its set-up. Any thread.
void join_blocking_run(BaseAgent& agent);

}  // namespace tavren_agents::agent::detail
