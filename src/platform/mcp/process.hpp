// A child process with pipes on its standard input and output. Its standard error is the
// parent's, so what the child reports there shows up where ours does; with `capture_stderr` it
// goes through a pipe of ours instead and is passed on to our standard error as it comes, its
// last bytes kept, so that a child that fails can be reported with what it said.
//
// A process belongs to the loop it was started on: not for use from several threads. Its captured
// standard error is read and passed on by two threads of this module's own, shared by every
// child: it is read however that loop fares, and a reader of our standard error that is slow
// holds up neither that loop, nor the child, nor a logger of ours (the writer writes through a
// descriptor of its own, without blocking; past STDERR_BACKLOG_BYTES waiting to be written, what
// the child writes is dropped, and one line says so). Ending the process closes the capture.
//
// The child gets its three standard streams and no other descriptor of ours, and leads a process
// group of its own: the signals a terminal sends to the program's group (Ctrl-C) do not reach it,
// and the program ends it in its own time. Every stop step goes to that whole group, and what the
// child starts stays in it (a wrapper's real server, a helper) unless it leaves it: a process
// that makes a session or a group of its own (setsid, setpgid) is out of reach and may outlive
// the child. Until a stop is over the group is noted for the stop-signal handler, which kills it
// when a second Ctrl-C ends the program at once (host/child_process_groups.hpp).
//
// The child's end is seen through a pidfd (Linux 5.3 and later), whoever reaps the child: this
// object, the system when the program ignores SIGCHLD, or a wait of the program's own for any
// child. Where the system has none (an older kernel, a container whose seccomp profile refuses
// pidfd_open), the child is looked at by its pid instead, every 50 ms at the most, never reaped
// but by this object. Its output then ends with what it holds, even while a helper of the child
// holds it open.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/task.hpp"
#include "platform/mcp/pipe_io.hpp"

namespace mcp {

struct ProcessOptions {
  std::string command;  // looked up in PATH when it has no slash
  std::vector<std::string> args;
  // The child's whole environment; unset: the parent's.
  std::optional<std::vector<std::pair<std::string, std::string>>> env;
  std::optional<std::string> cwd;
  bool capture_stderr = false;
};

// The most of a captured standard error that is kept.
inline constexpr std::size_t STDERR_TAIL_BYTES = 2048;
// The most of one child's captured standard error that waits to be written to ours.
inline constexpr std::size_t STDERR_BACKLOG_BYTES = 64 * 1024;

class Process {
 public:
  // Starts the program. host::FileNotFoundError when it cannot be found, host::OSError for other
  // failures to start it.
  static std::unique_ptr<Process> spawn(host::Executor executor, const ProcessOptions& options);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills and reaps a child that is still running.
  ~Process();

  pid_t pid() const noexcept { return pid_; }
  const std::shared_ptr<detail::LineReader>& stdout_reader() const noexcept { return stdout_; }
  const std::shared_ptr<detail::LineWriter>& stdin_writer() const noexcept { return stdin_; }

  // The exit status when the child has ended, else std::nullopt. A child ended by a signal
  // reports 128 + the signal's number, one reaped by someone else -1.
  std::optional<int> poll();
  // Waits for the child to end, at most `timeout` seconds when given; std::nullopt when it runs on.
  host::Task<std::optional<int>> wait(std::optional<double> timeout = std::nullopt);
  // Ends the child and its group: closes its standard input and waits `grace` seconds for the
  // child to end; then SIGTERM to what is left of the group (the child, or helpers it left
  // behind), waits again for the whole group, then SIGKILL to the group. Returns the child's exit
  // status once it is reaped. The captured standard error is then closed, once what it holds has
  // been read.
  host::Task<int> terminate(double grace = 2.0);
  // SIGKILL to the group and reap, without waiting on the loop (for clean-up that cannot await);
  // closes the captured standard error as terminate() does.
  void kill_now() noexcept;

  // The end of the captured standard error so far: at most STDERR_TAIL_BYTES, from the start of a
  // line when more came before, without the trailing line ends. Empty when nothing was captured.
  std::string stderr_tail() const;
  // Waits, at most `timeout` seconds, until the captured standard error has ended (or was closed)
  // and all of it has been read and passed on; false when it is still open (a child of the child
  // may hold it) or what came has not been written out yet.
  host::Task<bool> wait_stderr_end(double timeout);

  struct StderrCapture;
  struct ExitWatch;

 private:
  Process() = default;
  // Watches the child's end on the loop: once it has ended, its output ends with what it holds.
  void watch_end(host::Executor executor);
  void keep_watching();
  void close_stderr() noexcept;
  void signal_group(int signal) noexcept;
  // True once the child has ended (it is then reaped) and no process of its group runs (one that
  // has ended counts as gone: see host::child_process_group_runs).
  bool group_ended();
  host::Task<bool> wait_group(double timeout);
  void reap() noexcept;
  void let_group_go() noexcept;
  pid_t pid_ = -1;
  std::optional<int> status_;
  bool reaped_ = false;
  bool group_left_ = false;  // no process of the group runs, or it is no more ours to signal
  pid_t running_member_ = 0;  // one of the group's seen running after the child had ended
  std::shared_ptr<ExitWatch> exit_;
  std::shared_ptr<detail::LineReader> stdout_;
  std::shared_ptr<detail::LineWriter> stdin_;
  std::shared_ptr<StderrCapture> stderr_;
};

}  // namespace mcp
