// Whether an event loop still exists, told without touching its executor, and work to do while it
// shuts down. Pipes, sockets and MCP sessions belong to the loop that opened them: what holds such
// objects records that loop's token and, from another loop, asks the token before it posts there.
//
// May be used from several threads.
#pragma once

#include <functional>
#include <memory>

#include "host/context.hpp"

namespace tavren_agents::mcp::client {

// Expires when the loop's context is destroyed.
std::weak_ptr<const void> loop_lifetime(const host::Executor& loop);
// Runs `callback` while the loop shuts down, before the services its objects need are destroyed.
void at_loop_shutdown(const host::Executor& loop, std::function<void()> callback);
// True when both executors run on the same loop (whatever context they carry).
bool same_loop(const host::Executor& a, const host::Executor& b);
// True when the loop has stopped running (its threads are done) though it still exists: work
// posted there would wait for good. Only for a loop whose lifetime token has not expired.
bool loop_stopped(const host::Executor& loop);

}  // namespace tavren_agents::mcp::client
