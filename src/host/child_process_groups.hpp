// The process groups of the children the library has started and not yet reaped, kept where a
// signal handler can reach them.
//
// A child the library starts (a stdio MCP server) leads a process group of its own, so that the
// terminal's Ctrl-C does not reach it, and the library stops that whole group in its own time.
// When the program is ended at once instead (a person's second Ctrl-C, taken by the signal's own
// action: see host/stop_signals.hpp), nothing of it runs on to do so: the stop-signal handler
// kills these groups first, so that neither the children nor what they started outlive it.
//
// Note a group once its leader runs and forget it once no process of it is left (the leader may
// have been reaped by then, by the program itself or by the system): while one is, the group's
// id, its leader's pid, is given to no other process. A group belongs to the
// process that noted it: a process forked from the program (a pre-forked worker) kills only the
// groups it noted itself, never its parent's. Safe from any thread; the table is lock-free, and
// killing its groups is async-signal-safe (asking whether a group runs is not).
#pragma once

#include <sys/types.h>

namespace host {

// The table holds this many groups at once; a child started beyond them is stopped as usual by
// its owner, only not by a second Ctrl-C.
inline constexpr int kChildProcessGroupSlots = 256;

void note_child_process_group(pid_t group) noexcept;
void forget_child_process_group(pid_t group) noexcept;

// True while a process of `group` runs. One that has ended and waits to be reaped counts as gone:
// a helper that outlived its group's leader is reaped by whoever adopted it, in its own time. Where
// the program adopts such orphans itself (as process 1, or as a child subreaper), nobody else
// reaps them: it reaps those of `group` that have ended, each by its pid, so that no status of
// another child of the program's is taken. `running` is a member found running by an earlier call
// (0: none), looked at first; it is set to the one found now.
bool child_process_group_runs(pid_t group, pid_t& running) noexcept;

namespace detail {
// SIGKILL to every group the calling process noted, from a signal handler or anywhere else.
void kill_child_process_groups() noexcept;
}  // namespace detail

}  // namespace host
