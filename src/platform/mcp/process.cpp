#include "platform/mcp/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "host/errors.hpp"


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

std::unique_ptr<Process> Process::spawn(host::Executor executor, const ProcessOptions& options) {
  if (options.command.empty()) throw host::ValueError("No command to start");
  detail::ignore_sigpipe();
  Pipe in, out;
  make_pipe(in);
  make_pipe(out);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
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
  return p;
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
