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
// The loop is never destroyed: a client kept in a static or a global may call into it from its
// destructor, after every other static the loop was made after has gone. When the process exits
// (std::exit, or the end of main), what still runs there (the sessions nobody closed) is
// cancelled, so that their clean-up stops their stdio servers, and the DELETEs kept for HTTP
// servers that are back are sent, within EXIT_CLEANUP_SECONDS, all DELETEs on their way together
// (an exit that waits for them longer than a moment says once what it waits for); from then on no
// server is started any more, and the loop goes on serving the clean-up of clients whose owners
// end later.
//
// Threads: every function may be called from any thread.
#pragma once

#include <functional>
#include <memory>

#include "host/task.hpp"

namespace tavren_agents::mcp::client {

// The most the process's exit waits for the sessions still open to close.
inline constexpr double EXIT_CLEANUP_SECONDS = 10.0;

// The sessions' loop (started on the first call).
host::Executor sessions_loop();
// True when the calling code runs on the sessions' loop.
bool on_sessions_loop();
// True once the process has begun to exit: the sessions left open were closed, and no server is
// set up any more.
bool sessions_loop_exiting();

// Destroys `held` on the sessions loop (in place when already there): what the last owner of an
// MCP client lets go of is freed where its sessions live, not on a caller's thread.
void let_go_on_sessions_loop(std::shared_ptr<const void> held) noexcept;

// Runs the task `make` makes on the sessions loop and waits for its end on the calling thread,
// which must run no loop. It uses nothing of the calling thread's own (its task context, its
// thread-local state), so it serves a destructor that runs as late as the process's exit, when
// the wait is bounded by EXIT_CLEANUP_SECONDS. False when the wait ended before the task did.
bool run_on_sessions_loop_and_wait(std::function<host::Task<void>()> make) noexcept;

}  // namespace tavren_agents::mcp::client
