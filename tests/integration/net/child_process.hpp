// Running outside programs (curl, node) from tests: bounded in time, killed when late, never left
// behind.
#pragma once

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Starts a program with its three standard streams on pipes, so that a test can feed it, read from
// it and collect its exit within a time limit. POSIX leaves the declaration of environ to the
// program; it is passed on so that the child inherits this process's environment. The usual order
// is write_stdin, close_stdin and wait, as in run_child, while read_line takes an opening line
// from a program that keeps running. wait reaps the child and clears pid_, and the destructor
// kills and reaps a child that pid_ still names.
extern char** environ;

namespace net::testing {

struct ChildResult {
  int exit_code = -1;   // -1: killed after the time-out
  std::string out;
  std::string err;
};

class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child drops the original descriptors once they are duplicated. If it kept the write end
    // of its own input pipe, its standard input would never reach end of file.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawnp finds the end of the argument array by this null pointer.
    args.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends. With out[1] or err[1] still open here, reads in wait
    // would never see end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    // posix_spawnp returns the error number itself, which is why rc and not errno goes to
    // strerror.
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    close_stdin();
    if (pid_ > 0) {
      // SIGKILL cannot be caught or ignored, so the waitpid after it does not wait for the
      // program's consent, and no zombie stays.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
    if (stderr_ >= 0) close(stderr_);
  }

  void write_stdin(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      // write may take only part of the data, so the loop goes on from the count already written.
      const ssize_t n = write(stdin_, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  void close_stdin() {
    if (stdin_ >= 0) close(stdin_);
    // The mark makes a second call harmless, such as the destructor's after run_child has closed
    // the pipe.
    stdin_ = -1;
  }

  // Reads standard output up to the first line break, waiting at most `timeout` seconds.
  std::string read_line(double timeout) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      // Waiting in slices of 50 ms brings the loop back to its deadline check even when the child
      // stays silent.
      if (poll(&p, 1, 50) <= 0) continue;
      char c;
      // One byte at a time takes nothing beyond the line break, so a later wait still gets the
      // rest.
      if (read(stdout_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  // Collects both outputs until the child exits; kills it when `timeout` seconds pass first.
  ChildResult wait(double timeout) {
    ChildResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    bool out_open = true, err_open = true;
    while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
      // Both pipes are watched together, since a child blocked on a full error pipe would never
      // finish its output. poll ignores a negative descriptor, which takes a finished stream out
      // of the set.
      pollfd fds[2] = {{out_open ? stdout_ : -1, POLLIN, 0}, {err_open ? stderr_ : -1, POLLIN, 0}};
      if (poll(fds, 2, 50) <= 0) continue;
      char buffer[4096];
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          (i == 0 ? out_open : err_open) = false;
        } else {
          (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
        }
      }
    }
    int status = 0;
    // A stream still open after the loop means that the deadline passed first.
    if (out_open || err_open) kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    // Once reaped, the number may be given to another process; clearing it keeps the destructor
    // from killing that one.
    pid_ = -1;
    // A child ended by a signal of its own also yields -1, because WIFEXITED is false for it.
    result.exit_code = (!out_open && !err_open && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return result;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
};

inline ChildResult run_child(const std::vector<std::string>& argv, const std::string& input = "", double timeout = 15) {
  Child child(argv);
  child.write_stdin(input);
  child.close_stdin();
  return child.wait(timeout);
}

}  // namespace net::testing
