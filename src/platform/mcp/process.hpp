// A child process with pipes on its standard input and output; its standard error is the
// parent's, so what the child reports there shows up where ours does.
#pragma once

#include <sys/types.h>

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
};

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

  // The exit status when the child has ended (reaping it), else std::nullopt. A child ended by a
  // signal reports 128 + the signal's number.
  std::optional<int> poll();
  // Waits for the child to end, at most `timeout` seconds when given; std::nullopt when it runs on.
  host::Task<std::optional<int>> wait(std::optional<double> timeout = std::nullopt);
  void send_signal(int signal);
  // Ends the child: closes its standard input, waits `grace` seconds, then SIGTERM, waits again,
  // then SIGKILL; returns its exit status once it is reaped.
  host::Task<int> terminate(double grace = 2.0);
  // SIGKILL and reap, without waiting on the loop (for clean-up that cannot await).
  void kill_now() noexcept;

 private:
  Process() = default;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::shared_ptr<detail::LineReader> stdout_;
  std::shared_ptr<detail::LineWriter> stdin_;
};

}  // namespace mcp
