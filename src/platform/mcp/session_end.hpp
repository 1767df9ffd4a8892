// The end of streamable-HTTP sessions: the DELETE that ends one, and the DELETEs kept for their
// servers. A DELETE that cannot reach its server (it takes no connection, one taken is cut before
// any byte of an answer, or its gateway answers 502, 503 or 504), or that would not (the session
// was lost because the server took no connection), is kept until a transport to the same URL has
// its handshake answered, and goes out then beside that transport's requests: at most 64 are kept
// over all servers, the oldest giving way, and the sessions dropped so are logged once, with their
// number, when their server is back. Each DELETE waits 5 s at the most, so that one at a program's
// exit fits its clean-up; a kept DELETE leaves the list only once its server has answered it, so
// that an exit soon after its server came back still sends it (end_sessions_of_servers_back).
// A close waits for its DELETE (end_session) unless it runs where session_ends_awaited is false.
//
// Threads: the kept DELETEs are shared by the transports of every loop, under a lock: every
// function here may be called from any thread, each task on the loop it is started on.
#pragma once

#include <exception>
#include <string>

#include "host/context.hpp"
#include "host/task.hpp"
#include "net/http_message.hpp"

namespace mcp {

// A gateway's answer while the server behind it is not up.
bool gateway_says_not_up(int status);

// True when the request never left: the HTTP client could not open a connection to the server
// (refused, unreachable, a name that does not resolve, or no answer to the attempt in its time).
bool could_not_connect(const std::exception& e);

// True when nothing of the server was heard: no connection to it, or one that was taken and then
// closed or reset before any byte of an answer, as a published container port, a tunnel or a
// local gateway does while the server behind it is not up. The server may still have been reached
// (it broke down on the request), so only a request with no effect to repeat counts it so.
bool server_not_heard(const std::exception& e);

// The DELETE that ends a session at `url` (`headers` name it), bounded by `timeout` and 5 s at
// the most (connecting included), wherever and whenever it goes out.
net::Request session_end(std::string url, net::Headers headers, double timeout);

// Keeps `end` for the next transport whose handshake its server answers.
void keep_session_end(net::Request end);

// Whether a close waits for the DELETE that ends its session (end_session). False in a task that
// closes sessions as their owner goes, which nobody waits on: the agents that a program's main
// ends one after another would otherwise wait for each DELETE in its turn, where the program's
// exit waits for those still on their way all together.
inline host::ContextVar<bool> session_ends_awaited{"mcp.session_ends_awaited", true};

// Sends `end` in a task of its own on the current loop, which no cancellation stops (cut off on
// its way, it might have reached its server or not) and which the end of the loop (the program's
// exit, for a loop that lasts as long) waits for; kept should it not reach its server. Waits for
// its answer where session_ends_awaited is true; a cancelled wait leaves it on its way.
host::Task<void> end_session(net::Request end);

// The server at `url` has answered a handshake: the sessions whose DELETEs were kept for it are
// ended now, one after another, in a task of its own that nobody waits for.
void end_kept_sessions_of(const std::string& url);

// Sends, all at once and each within its bound, the kept DELETEs whose server has answered a
// handshake since they were kept and which no task sends yet: for a program's exit, whose
// clean-up ends the tasks that were to send them. One on its way is left to finish (no
// cancellation stops it, and it has its bound): sent again, its server might get it twice. The
// sessions whose DELETEs are still kept then (their server not reached since) are said in one
// line, with their number and their servers. Never fails.
host::Task<void> end_sessions_of_servers_back();

// Says in one line, when DELETEs are on their way, how many and to which servers: for a
// program's exit that waits for them longer than a moment.
void say_session_ends_on_their_way();

}  // namespace mcp
