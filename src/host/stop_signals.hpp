// SIGINT and SIGTERM taken over by a program that serves until it is told to stop.
//
//   host::StopSignals stop_signals;        // before the program prints its first line
//   ... start, say where it listens ...
//   co_await stop_signals.wait();          // on the loop that serves
//   co_await server.stop();
//
// Whatever the process inherited, the signals then reach this object: a parent (a supervisor, a
// shell, a CI runner) may have left them blocked, and a job a script starts in the background has
// SIGINT ignored. The handler is installed first and the signals unblocked after it, so that one
// already pending is taken by the handler and never by the default action. The handler takes a
// signal on whichever thread of the process it arrives (the library's threads that run user code
// keep the program's mask, see host/threads.hpp). A signal that comes before wait() is kept for
// it. A repeat of the stop is told apart by its origin (the kernel, for the terminal's Ctrl-C,
// or the process that sent it). From another origin it is the same stop, whenever it comes: a
// Ctrl-C reaches the whole process group, and a parent there (a script's trap, a process manager)
// passes it on, often as a SIGTERM of its own, and on a loaded machine a few tenths of a second
// later. From an origin that sent one already, more than 0.1 s after it, it is someone asking
// again (a person's second Ctrl-C, during a slow start or a stop that does not end): the handler
// kills the process groups of the children the library started (host/child_process_groups.hpp)
// and ends the process at once by that signal's default action (as process 1 of a pid namespace,
// a container's entry point, which has no default action for them: with the exit status 128 + the
// signal). Within 0.1 s it is still the same stop, as from a process that sends SIGINT and SIGTERM
// back to back. The terminal is always told apart, however many processes passed the stop on
// first; senders outside the process's pid namespace all show as process 0, and are never taken
// for one sender asking again.
//
// A process forked from the program has its stop signals of its own once it calls wait() or makes
// an object of its own (a daemon, a pre-forked worker): its own stop, its own repeat, which kills
// the groups of the children it started itself. The descriptors it inherited for the parent's
// stop are closed then only where it still has them: a daemon that closed every descriptor from 3
// up and opened files of its own (its log) under those numbers keeps its files. Before that (a
// tool body that forks, and execs later or never) it takes a stop signal sent to it by that
// signal's default action: it is no stop of the parent's.
//
// Objects nest: one made while another lives shares its signals, and a stop taken before it is
// kept for its wait. A program may so take the signals over at its very start, before anything
// else of it runs (a signal in its first moments is otherwise lost, or ends it), and keep that
// object for its whole life, while the code that serves takes them again as it always does.
// Create and destroy the objects on the main thread, whose signal mask they change (threads
// started from there afterwards inherit the signals unblocked, and keep them so after the
// object's end), the last made first destroyed.
// wait() may be called on any loop thread, one wait at a time. The destructor blocks again the
// signals that were blocked before and puts back the handlers that were there.
#pragma once

#include <csignal>

#include "host/task.hpp"

namespace host {

class StopSignals {
 public:
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();

  // Returns the number of the first stop signal not yet waited for, once there is one.
  // Cancellable. OSError when a forked process cannot have a pipe of its own for its signals.
  Task<int> wait();

 private:
  struct sigaction previous_interrupt_ {};
  struct sigaction previous_terminate_ {};
  sigset_t previous_mask_{};
};

}  // namespace host
