// Tests: which threads of the process take SIGINT and SIGTERM (block neither), read from the
// calling thread's mask or from /proc/self/task/<tid>/status.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <string>

namespace host::testing {

// Unblocks both stop signals on the calling thread for the scope's life, as a program's own thread
// has them, so that a thread started meanwhile inherits nothing that blocks them.
class StopSignalsUnblockedHere {
 public:
  StopSignalsUnblockedHere() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &stop, &saved_);
  }
  ~StopSignalsUnblockedHere() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  StopSignalsUnblockedHere(const StopSignalsUnblockedHere&) = delete;
  StopSignalsUnblockedHere& operator=(const StopSignalsUnblockedHere&) = delete;

 private:
  sigset_t saved_;
};

// True when the calling thread blocks both stop signals.
inline bool blocks_stop_signals() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1;
}

inline int this_thread_tid() { return static_cast<int>(::syscall(SYS_gettid)); }

// The process's threads now.
inline std::set<int> thread_ids() {
  std::set<int> ids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ids.insert(std::stoi(entry->d_name));
    }
    ::closedir(dir);
  }
  return ids;
}

// True when thread `tid` blocks both stop signals (or has ended).
inline bool thread_blocks_stop_signals(int tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    const std::uint64_t blocked = std::stoull(line.substr(7), nullptr, 16);
    const std::uint64_t stop = (std::uint64_t{1} << (SIGINT - 1)) | (std::uint64_t{1} << (SIGTERM - 1));
    return (blocked & stop) == stop;
  }
  return true;
}

// The threads started since `before` that take a stop signal.
inline std::set<int> new_threads_taking_stop_signals(const std::set<int>& before) {
  std::set<int> taking;
  for (int tid : thread_ids()) {
    if (!before.count(tid) && !thread_blocks_stop_signals(tid)) taking.insert(tid);
  }
  return taking;
}

}  // namespace host::testing
