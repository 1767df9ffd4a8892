// The loop on which every MCP client of the process keeps its sessions (pipes to stdio servers,
// HTTP connections and the tasks that read them), run by a thread of its own from the first use
// to the end of the process. Runs of every kind (blocking, asynchronous, streamed, served on any
// io thread) end their own loops while the sessions must go on, so no run's loop can hold them:
// each call crosses to this one and its result comes back.
//
// One loop serves the whole process rather than one per client: the cost of a call is the same
// crossing either way, an MCP session mostly waits on its server, and a loop that never ends
// before the process leaves no case where a client outlives the loop of its sessions (nor a
// thread to join from within itself when the last owner lets go there).
//
// Threads: both functions may be called from any thread.
#pragma once

#include "host/task.hpp"

namespace tavren_agents::mcp::client {

// The sessions' loop (started on the first call).
host::Executor sessions_loop();
// True when the calling code runs on the sessions' loop.
bool on_sessions_loop();

}  // namespace tavren_agents::mcp::client
