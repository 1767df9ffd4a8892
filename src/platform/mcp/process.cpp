#include "platform/mcp/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/errors.hpp"
#include "host/sync.hpp"
#include "host/unicode.hpp"


extern char** environ;

namespace mcp {

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  int take_read() { return std::exchange(read, -1); }
  int take_write() { return std::exchange(write, -1); }
};

void make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw host::OSError(std::string("Cannot create a pipe: ") + std::strerror(errno));
  p.read = fds[0];
  p.write = fds[1];
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// The read end of the child's standard error and what has come through it. The task that passes
// it on owns it with the process, so either may go first.
struct Process::StderrCapture {
  boost::asio::posix::stream_descriptor pipe;
  std::string tail;
  bool cut = false;  // bytes came before `tail`
  host::AsyncEvent ended;
  std::array<char, 4096> chunk;
  StderrCapture(host::Executor ex, int fd) : pipe(std::move(ex), fd) {}

  void keep(std::string_view bytes) {
    tail.append(bytes);
    if (tail.size() > STDERR_TAIL_BYTES) {
      tail.erase(0, tail.size() - STDERR_TAIL_BYTES);
      cut = true;
    }
  }
};

namespace {

host::Task<void> pass_stderr_on(std::shared_ptr<Process::StderrCapture> capture) {
  try {
    while (true) {
      std::size_t n = co_await host::translate_cancellation(
          capture->pipe.async_read_some(boost::asio::buffer(capture->chunk), boost::asio::use_awaitable));
      // Each chunk goes out in one write, so that a log line of ours cannot land inside it.
      std::fwrite(capture->chunk.data(), 1, n, stderr);
      std::fflush(stderr);
      capture->keep(std::string_view(capture->chunk.data(), n));
    }
  } catch (const boost::system::system_error&) {
    // The end of the child's standard error, or our end closed.
  } catch (...) {
    capture->ended.set();
    throw;
  }
  capture->ended.set();
}

}  // namespace

std::unique_ptr<Process> Process::spawn(host::Executor executor, const ProcessOptions& options) {
  if (options.command.empty()) throw host::ValueError("No command to start");
  detail::ignore_sigpipe();
  Pipe in, out, err;
  make_pipe(in);
  make_pipe(out);
  if (options.capture_stderr) make_pipe(err);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  if (options.capture_stderr) posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  // The child starts with no blocked signals and with SIGPIPE at its default, whatever the
  // parent has set for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text;
  argv_text.push_back(options.command);
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (options.env) {
    for (const auto& [name, value] : *options.env) env_text.push_back(name + "=" + value);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, options.command.c_str(), &actions, &attr, argv.data(),
                        options.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::string message = std::string(std::strerror(rc)) + ": '" + options.command + "'";
    if (rc == ENOENT) throw host::FileNotFoundError(message);
    throw host::OSError(message);
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  // The child's ends stay with the child only.
  ::close(in.take_read());
  ::close(out.take_write());
  p->stdin_ = std::make_shared<detail::LineWriter>(executor, in.take_write());
  p->stdout_ = std::make_shared<detail::LineReader>(executor, out.take_read());
  if (options.capture_stderr) {
    ::close(err.take_write());
    p->stderr_ = std::make_shared<StderrCapture>(executor, err.take_read());
    host::co_spawn_detached(executor, pass_stderr_on(p->stderr_));
  }
  return p;
}

std::string Process::stderr_tail() const {
  if (!stderr_) return {};
  std::string_view text = stderr_->tail;
  if (stderr_->cut) {
    // A line cut at its start says less than none: begin with the first whole line, or at least
    // at a whole character.
    std::size_t line = text.find('\n');
    if (line != std::string_view::npos && line + 1 < text.size()) {
      text.remove_prefix(line + 1);
    } else {
      while (!text.empty() && (static_cast<unsigned char>(text.front()) & 0xC0) == 0x80) text.remove_prefix(1);
    }
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return host::to_valid_utf8(text);
}

host::Task<bool> Process::wait_stderr_end(double timeout) {
  if (!stderr_) co_return true;
  if (stderr_->ended.is_set()) co_return true;
  std::shared_ptr<StderrCapture> capture = stderr_;
  try {
    co_await host::wait_for(capture->ended.wait(), timeout);
  } catch (const host::TimeoutError&) {
    co_return false;
  }
  co_return true;
}

Process::~Process() { kill_now(); }

std::optional<int> Process::poll() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = decode_status(status);
  } else if (r < 0 && errno == ECHILD) {
    status_ = -1;  // reaped elsewhere
  }
  return status_;
}

host::Task<std::optional<int>> Process::wait(std::optional<double> timeout) {
  auto start = std::chrono::steady_clock::now();
  double pause = 0.001;
  while (!poll()) {
    if (timeout) {
      double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (elapsed >= *timeout) co_return std::nullopt;
      pause = std::min(pause, *timeout - elapsed);
    }
    co_await host::sleep(pause);
    pause = std::min(pause * 2, 0.05);
  }
  co_return status_;
}

void Process::send_signal(int signal) {
  if (pid_ > 0 && !poll()) ::kill(pid_, signal);
}

host::Task<int> Process::terminate(double grace) {
  try {
    if (stdin_) stdin_->close();
    if (!(co_await wait(grace))) {
      send_signal(SIGTERM);
      if (!(co_await wait(grace))) {
        send_signal(SIGKILL);
        co_await wait();
      }
    }
  } catch (const host::CancelledError&) {
    kill_now();
    throw;
  }
  if (stdout_) stdout_->close();
  co_return *status_;
}

void Process::kill_now() noexcept {
  if (pid_ <= 0 || poll()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = decode_status(status);
}

}  // namespace mcp
