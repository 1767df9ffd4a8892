#include "platform/mcp/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/child_process_groups.hpp"
#include "host/errors.hpp"
#include "host/sync.hpp"
#include "host/threads.hpp"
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

int decode_status(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return 128 + info.si_status;
  return -1;
}

}  // namespace

// The read end of a child's standard error and what has come through it. The pipe, the chunk and
// the reading state belong to the relay's loop; the rest is guarded by the relay's mutex, but for
// `ended`, which any loop may wait for.
struct Process::StderrCapture {
  boost::asio::posix::stream_descriptor pipe;
  std::array<char, 4096> chunk;
  bool reading = false;
  bool closing = false;
  pid_t pid = -1;

  std::string tail;
  bool cut = false;            // bytes came before `tail`
  std::size_t backlog = 0;     // bytes handed to the writer and not written yet
  bool dropped = false;        // some were dropped (and that was said)
  bool read_ended = false;
  host::AsyncEvent ended;      // read to its end (or closed), and all of it written out

  StderrCapture(boost::asio::io_context& loop, int fd, pid_t child) : pipe(loop, fd), pid(child) {}

  void keep(std::string_view bytes) {
    tail.append(bytes);
    if (tail.size() > STDERR_TAIL_BYTES) {
      tail.erase(0, tail.size() - STDERR_TAIL_BYTES);
      cut = true;
    }
  }
};

namespace {

// Our standard error as the relay writes to it: through a descriptor of its own, so that it takes
// no lock of the C stream that the loggers write through, and without blocking where a write can
// wait (a pipe, a terminal, a socket), so that it can look again at what our standard error is
// while a reader of ours does not read. A program that points its standard error elsewhere
// (dup2) is followed at the next write; the descriptor is held only while there is something to
// write, so that a pipe's reader that waits for its end is not kept waiting by the relay.
class StderrOut {
 public:
  // Writes all of `bytes`, waiting as long as our standard error takes them in (each piece goes
  // out in one write where it fits, so that a log line of ours cannot land inside it); drops what
  // is left when it can take nothing any more.
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      if (!follow()) return;
      const ssize_t n = socket_ ? ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                : ::write(fd_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd ready{fd_, POLLOUT, 0};
        ::poll(&ready, 1, kLookAgainMs);
      } else if (n < 0 && errno != EINTR) {
        return;  // closed, or gone: what our standard error cannot take is lost as a logger's would be
      }
    }
  }

  void let_go() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  static constexpr int kLookAgainMs = 200;

  // A descriptor onto what our standard error is now; false when there is none.
  bool follow() {
    struct stat now {};
    if (::fstat(STDERR_FILENO, &now) != 0) {
      let_go();
      return false;
    }
    if (fd_ >= 0 && now.st_dev == dev_ && now.st_ino == ino_) return true;
    let_go();
    // A pipe or a terminal opened anew has a non-blocking flag of its own; the flag of a mere
    // duplicate would be our standard error's too, and the loggers' writes would fail. A file is
    // shared as it is (its offset with it), and takes what it is given.
    if (S_ISFIFO(now.st_mode) || S_ISCHR(now.st_mode))
      fd_ = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) fd_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (fd_ < 0) return false;
    socket_ = S_ISSOCK(now.st_mode);
    dev_ = now.st_dev;
    ino_ = now.st_ino;
    return true;
  }

  int fd_ = -1;
  bool socket_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Passes the captured standard errors of this process's children on to ours. They are read on a
// thread of the relay's own, whatever becomes of the loop that started the child (a child still
// running when that loop has ended would otherwise block on a full pipe), and written out on
// another, so that a slow or stopped reader of ours holds up that writer only: neither a loop of
// the program nor the child. What comes while more than STDERR_BACKLOG_BYTES of a child's output
// wait for the writer is dropped, and one line says so.
class StderrRelay {
 public:
  // Started at its first use and left running until the process ends: a capture may be closed
  // as late as a static destructor.
  static StderrRelay& instance() {
    static StderrRelay* const relay = new StderrRelay();
    return *relay;
  }

  boost::asio::io_context& loop() { return loop_; }

  void start(std::shared_ptr<Process::StderrCapture> capture) {
    boost::asio::post(loop_, [this, capture = std::move(capture)]() mutable { read_more(std::move(capture)); });
  }

  // What the pipe holds now is still passed on, then it is closed: a child of the child that
  // keeps it open keeps nothing of ours.
  void close(std::shared_ptr<Process::StderrCapture> capture) {
    boost::asio::post(loop_, [this, capture = std::move(capture)] {
      capture->closing = true;
      boost::system::error_code ignored;
      if (capture->reading) {
        capture->pipe.cancel(ignored);  // the read's handler drains and closes
      } else if (capture->pipe.is_open()) {
        capture->pipe.close(ignored);
      }
    });
  }

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

 private:
  struct Piece {
    std::shared_ptr<Process::StderrCapture> from;
    std::string bytes;
  };

  StderrRelay() : work_(boost::asio::make_work_guard(loop_)) {
    host::start_thread(host::ThreadRole::relay, [this] { loop_.run(); }).detach();
    host::start_thread(host::ThreadRole::relay, [this] { write_out(); }).detach();
  }

  void read_more(std::shared_ptr<Process::StderrCapture> capture) {
    auto& c = *capture;
    c.reading = true;
    c.pipe.async_read_some(boost::asio::buffer(c.chunk),
                           [this, capture = std::move(capture)](const boost::system::error_code& ec, std::size_t n) mutable {
                             capture->reading = false;
                             if (n > 0) received(capture, std::string_view(capture->chunk.data(), n));
                             if (capture->closing) {
                               drain_and_close(capture);
                             } else if (ec) {
                               end_reading(capture);  // the end of the child's standard error
                             } else {
                               read_more(std::move(capture));
                             }
                           });
  }

  void drain_and_close(const std::shared_ptr<Process::StderrCapture>& capture) {
    auto& c = *capture;
    boost::system::error_code ec;
    c.pipe.non_blocking(true, ec);
    // Bounded, against a child of the child that writes on and on.
    for (std::size_t drained = 0; !ec && drained < 16 * c.chunk.size();) {
      const std::size_t n = c.pipe.read_some(boost::asio::buffer(c.chunk), ec);
      if (n > 0) received(capture, std::string_view(c.chunk.data(), n));
      drained += n;
    }
    c.pipe.close(ec);
    end_reading(capture);
  }

  void received(const std::shared_ptr<Process::StderrCapture>& capture, std::string_view bytes) {
    auto& c = *capture;
    std::lock_guard held(mutex_);
    c.keep(bytes);
    if (c.backlog + bytes.size() <= STDERR_BACKLOG_BYTES) {
      c.backlog += bytes.size();
      queue_.push_back(Piece{capture, std::string(bytes)});
    } else if (!c.dropped) {
      c.dropped = true;
      std::string notice = "[process " + std::to_string(c.pid) +
                           ": part of its standard error dropped while ours was not being read]\n";
      c.backlog += notice.size();
      queue_.push_back(Piece{capture, std::move(notice)});
    }
    wake_.notify_one();
  }

  void end_reading(const std::shared_ptr<Process::StderrCapture>& capture) {
    bool all_out = false;
    {
      std::lock_guard held(mutex_);
      capture->read_ended = true;
      all_out = capture->backlog == 0;
    }
    if (all_out) capture->ended.set();
  }

  void write_out() {
    std::unique_lock held(mutex_);
    while (true) {
      if (queue_.empty()) {
        // Nothing to write: nothing of our standard error is held (a pipe's reader that waits
        // for its end sees it).
        out_.let_go();
        wake_.wait(held, [this] { return !queue_.empty(); });
      }
      Piece piece = std::move(queue_.front());
      queue_.pop_front();
      held.unlock();
      out_.write(piece.bytes);
      held.lock();
      auto& c = *piece.from;
      c.backlog -= piece.bytes.size();
      if (c.read_ended && c.backlog == 0) c.ended.set();
    }
  }

  boost::asio::io_context loop_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Piece> queue_;
  StderrOut out_;  // the writer's own
};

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
  // Nothing else of ours: a descriptor another part of the program (or a library of its own) opened
  // inheritable would otherwise live on in the child, a socket going on listening there.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The child starts with no blocked signals and with SIGPIPE at its default, whatever the
  // parent has set for itself. It runs in a process group of its own: a terminal's Ctrl-C goes to
  // the program's group, and the program stops its children in its own order (a child the signal
  // reached as well would die under a start or a call). It still ends with the program, whose
  // end closes its standard input.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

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
  host::note_child_process_group(pid);
  // The child's ends stay with the child only.
  ::close(in.take_read());
  ::close(out.take_write());
  p->stdin_ = std::make_shared<detail::LineWriter>(executor, in.take_write());
  p->stdout_ = std::make_shared<detail::LineReader>(executor, out.take_read());
  if (options.capture_stderr) {
    ::close(err.take_write());
    StderrRelay& relay = StderrRelay::instance();
    p->stderr_ = std::make_shared<StderrCapture>(relay.loop(), err.take_read(), pid);
    relay.start(p->stderr_);
  }
  p->watch_end(std::move(executor));
  return p;
}

std::string Process::stderr_tail() const {
  if (!stderr_) return {};
  std::string tail;
  bool cut = false;
  {
    auto held = StderrRelay::instance().lock();
    tail = stderr_->tail;
    cut = stderr_->cut;
  }
  std::string_view text = tail;
  if (cut) {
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

// The child's end as the loop learns it. Through a pidfd where the system has one: it tells the
// end at once, whoever reaps the child (this object, the system when the program ignores SIGCHLD,
// a wait of the program's own for any child). Without one (pidfd_open unknown before Linux 5.3,
// refused by a seccomp profile that predates it), by looking at the child by its pid (see
// look_until), without reaping it. The child is asked about by its pidfd where waitid()
// takes one (Linux 5.4 and later), else by its pid. Shared with the task that watches it, which
// may outlive the Process.
struct Process::ExitWatch {
  host::Executor loop;
  pid_t pid;
  std::optional<boost::asio::posix::stream_descriptor> pidfd;
  bool waitid_by_pidfd = false;
  host::AsyncEvent ended;
  std::weak_ptr<detail::LineReader> output;
  bool watching = false;
  bool closed = false;  // its Process is gone
  ExitWatch(host::Executor executor, pid_t child) : loop(std::move(executor)), pid(child) {}

  int waitid_child(siginfo_t& info, int options) {
    if (waitid_by_pidfd) return ::waitid(P_PIDFD, static_cast<id_t>(pidfd->native_handle()), &info, options);
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, options);
  }
  // True once the child has ended, whether reaped or not.
  bool has_ended() {
    siginfo_t info{};
    if (waitid_child(info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid != 0;
    return errno == ECHILD;
  }
  // Whatever the child wrote is in its output now; a helper that holds that output open keeps it
  // from ending, but not the connection.
  void end() {
    if (ended.is_set()) return;
    if (auto reader = output.lock()) reader->finish();
    ended.set();
  }
};

namespace {

// Looks at `done` until it holds, with a pause that doubles from 1 ms up to 50 ms: the system
// tells of no group's end, nor of a child's without a pidfd. False when `timeout` seconds pass
// first.
host::Task<bool> look_until(std::function<bool()> done, std::optional<double> timeout) {
  const auto start = std::chrono::steady_clock::now();
  auto left = [&] {
    return *timeout - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double pause = 0.001;
  while (!done()) {
    if (timeout && left() <= 0) co_return false;
    co_await host::sleep(timeout ? std::min(pause, left()) : pause);
    pause = std::min(pause * 2, 0.05);
  }
  co_return true;
}

// A task of the loop's, so that a loop that ends (a blocking run's) cancels it instead of being
// held by it; a later wait() watches again.
host::Task<void> watch_exit(std::shared_ptr<Process::ExitWatch> watch) {
  bool ended = false;
  try {
    if (watch->pidfd) {
      co_await host::translate_cancellation(
          watch->pidfd->async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable));
      ended = true;
    } else {
      ended = co_await look_until([&watch] { return watch->closed || watch->has_ended(); }, std::nullopt) &&
              !watch->closed;
    }
  } catch (const boost::system::system_error&) {
    // Closed with its Process.
  } catch (const host::CancelledError&) {
    // Its loop ends.
  }
  watch->watching = false;
  if (ended) watch->end();
}

}  // namespace

void Process::watch_end(host::Executor executor) {
  exit_ = std::make_shared<ExitWatch>(executor, pid_);
  exit_->output = stdout_;
  // By its system call: the C library's declaration of it is not fit for C++ (no C linkage).
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));  // close-on-exec, always
  if (fd >= 0) {
    exit_->pidfd.emplace(std::move(executor), fd);
    siginfo_t probe{};
    exit_->waitid_by_pidfd = ::waitid(P_PIDFD, static_cast<id_t>(fd), &probe, WEXITED | WNOHANG | WNOWAIT) == 0 ||
                             errno != EINVAL;
  } else if (errno == ESRCH) {
    // Ended already and reaped by someone else: there is nothing left of it to watch.
    status_ = -1;
    reaped_ = true;
    exit_->end();
    return;
  }
  // Without a pidfd (unknown, refused, no descriptor left) it is watched by its pid, which stays
  // its own until it is reaped: one reaped elsewhere is seen ended, unless a child started since
  // has been given the same pid in the meantime.
  keep_watching();
}

void Process::keep_watching() {
  if (!exit_ || exit_->watching || exit_->ended.is_set()) return;
  exit_->watching = true;
  host::co_spawn_detached(exit_->loop, watch_exit(exit_));
}

Process::~Process() {
  kill_now();
  if (exit_) {
    exit_->closed = true;
    boost::system::error_code ignored;
    if (exit_->pidfd) exit_->pidfd->close(ignored);
  }
}

// The child is seen ending without being reaped (WNOWAIT): until it is, its pid, which is also its
// group's id, is given to no other process. Once it is reaped the group's id stays taken as long
// as a process of the group is left, ended or not; the group is signalled until none runs.
std::optional<int> Process::poll() {
  if (status_ || !exit_) return status_;
  siginfo_t info{};
  if (exit_->waitid_child(info, WEXITED | WNOHANG | WNOWAIT) == 0) {
    if (info.si_pid != 0) status_ = decode_status(info);
  } else if (errno == ECHILD) {
    // Reaped elsewhere (SIGCHLD ignored, a wait for any child of the program's own): its status is
    // lost.
    status_ = -1;
    reaped_ = true;
  }
  return status_;
}

host::Task<std::optional<int>> Process::wait(std::optional<double> timeout) {
  if (poll() || !exit_) co_return status_;
  keep_watching();
  std::shared_ptr<ExitWatch> watch = exit_;
  if (!watch->pidfd) {
    // Looked at from the first millisecond on, not at the watch's pace.
    if (!co_await look_until([this] { return poll().has_value(); }, timeout)) co_return std::nullopt;
    watch->end();
  } else if (!timeout) {
    co_await watch->ended.wait();
  } else {
    try {
      co_await host::wait_for(watch->ended.wait(), *timeout);
    } catch (const host::TimeoutError&) {
      co_return std::nullopt;
    }
  }
  co_return poll();
}

// An unreaped child counts as a member of its group: it is reaped first.
bool Process::group_ended() {
  if (!poll()) return false;
  reap();
  if (!group_left_ && !host::child_process_group_runs(pid_, running_member_)) let_group_go();
  return group_left_;
}

host::Task<bool> Process::wait_group(double timeout) {
  const auto start = std::chrono::steady_clock::now();
  if (!(co_await wait(timeout))) co_return false;
  const double left = timeout - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_return co_await look_until([this] { return group_ended(); }, left);
}

// Safe as long as the group has a process (see poll()).
void Process::signal_group(int signal) noexcept {
  if (pid_ > 0 && !group_left_) ::kill(-pid_, signal);
}

void Process::reap() noexcept {
  if (pid_ <= 0 || reaped_ || !exit_) return;
  siginfo_t info{};
  int r = -1;
  while ((r = exit_->waitid_child(info, WEXITED)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (!status_) status_ = r == 0 ? decode_status(info) : -1;
}

// Once the stop is over, the group is noted no more: what is left of it was killed.
void Process::let_group_go() noexcept {
  if (group_left_) return;
  group_left_ = true;
  host::forget_child_process_group(pid_);
}

host::Task<int> Process::terminate(double grace) {
  try {
    if (stdin_) stdin_->close();
    // The child still runs, or has left helpers behind: the group gets SIGTERM, and SIGKILL once
    // the grace has passed with anything of it still running.
    if (!(co_await wait(grace)) || !group_ended()) {
      signal_group(SIGTERM);
      if (!(co_await wait_group(grace))) {
        signal_group(SIGKILL);
        // The group's end too, so that what is left of it is reaped where nobody else reaps it
        // (see host::child_process_group_runs); the child's at the least.
        if (!(co_await wait_group(grace))) co_await wait();
      }
    }
  } catch (const host::CancelledError&) {
    kill_now();
    throw;
  }
  reap();
  let_group_go();
  if (stdout_) stdout_->close();
  close_stderr();
  co_return *status_;
}

void Process::kill_now() noexcept {
  // Also when the child has ended by itself: helpers of its group may run on.
  signal_group(SIGKILL);
  reap();
  let_group_go();
  close_stderr();
}

void Process::close_stderr() noexcept {
  if (stderr_) StderrRelay::instance().close(stderr_);
}

}  // namespace mcp
