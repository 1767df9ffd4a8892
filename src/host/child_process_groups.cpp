#include "host/child_process_groups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace host {
namespace {

// A slot holds a group's id with the pid of the process that noted it, or 0 when free. A process
// forked from the program has a copy of the table: a slot its parent noted is not its own, and
// free for its own groups.
std::atomic<std::uint64_t> child_process_groups[kChildProcessGroupSlots];
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

std::uint64_t slot_value(pid_t owner, pid_t group) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(owner)) << 32 | static_cast<std::uint32_t>(group);
}

pid_t owner_of(std::uint64_t value) { return static_cast<pid_t>(value >> 32); }
pid_t group_of(std::uint64_t value) { return static_cast<pid_t>(value & 0xffff'ffffU); }

}  // namespace

void note_child_process_group(pid_t group) noexcept {
  if (group <= 0) return;
  const pid_t self = ::getpid();
  for (std::atomic<std::uint64_t>& slot : child_process_groups) {
    std::uint64_t held = slot.load();
    if (owner_of(held) != self && slot.compare_exchange_strong(held, slot_value(self, group))) return;
  }
}

void forget_child_process_group(pid_t group) noexcept {
  if (group <= 0) return;
  const std::uint64_t noted_here = slot_value(::getpid(), group);
  for (std::atomic<std::uint64_t>& slot : child_process_groups) {
    std::uint64_t noted = noted_here;
    if (slot.compare_exchange_strong(noted, 0)) return;
  }
}

namespace {

// What /proc tells of a process: its state, its parent and its group.
struct ProcessStat {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
};

std::optional<ProcessStat> stat_of(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;  // gone meanwhile
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  // "pid (name) state parent group ...": the name may hold anything, the last ')' ends it.
  const char* after_name = std::strrchr(text, ')');
  ProcessStat stat;
  if (!after_name || std::sscanf(after_name + 1, " %c %d %d", &stat.state, &stat.parent, &stat.group) != 3)
    return std::nullopt;
  return stat;
}

// A process whose first thread has ended shows so while its other threads run on.
bool has_ended(pid_t pid, const ProcessStat& stat) {
  if (stat.state == 'X') return true;
  if (stat.state != 'Z') return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // reaped meanwhile
  char text[4096];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return true;
  text[n] = '\0';
  const char* threads = std::strstr(text, "\nThreads:");
  return !threads || std::strtol(threads + std::strlen("\nThreads:"), nullptr, 10) <= 1;
}

// A container's /proc may be the host's, whose ids are not the ones this process sees.
bool proc_shows_our_pids() {
  char self[32];
  const ssize_t n = ::readlink("/proc/self", self, sizeof self - 1);
  if (n <= 0) return false;
  self[n] = '\0';
  return std::strtol(self, nullptr, 10) == ::getpid();
}

// True when the orphans of the program's descendants are given to the program.
bool adopts_orphans() {
  int subreaper = 0;
  return ::getpid() == 1 || (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) == 0 && subreaper != 0);
}

}  // namespace

bool child_process_group_runs(pid_t group, pid_t& running) noexcept {
  if (group <= 0) return false;
  if (::kill(-group, 0) != 0 && errno == ESRCH) return false;
  // The members that have ended answer kill() too. The system lists a group's members nowhere but
  // in /proc, which is read only now that one is left: without it, they count as running.
  if (!proc_shows_our_pids()) return true;
  // The member seen running last time most often still runs: /proc is not read through then.
  if (running > 0) {
    const std::optional<ProcessStat> stat = stat_of(running);
    if (stat && stat->group == group && !has_ended(running, *stat)) return true;
    running = 0;
  }
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;
  const pid_t self = ::getpid();
  std::optional<bool> adopter;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    if (number <= 0 || *end != '\0') continue;
    const auto pid = static_cast<pid_t>(number);
    const std::optional<ProcessStat> stat = stat_of(pid);
    if (!stat || stat->group != group) continue;
    if (!has_ended(pid, *stat)) {
      running = pid;
      break;
    }
    // Ended, and ours to reap: the program adopted it, and nobody else will.
    if (stat->parent == self && (adopter ? *adopter : *(adopter = adopts_orphans()))) ::waitpid(pid, nullptr, WNOHANG);
  }
  ::closedir(proc);
  return running > 0;
}

namespace detail {

void kill_child_process_groups() noexcept {
  const pid_t self = ::getpid();
  for (const std::atomic<std::uint64_t>& slot : child_process_groups)
    if (const std::uint64_t held = slot.load(); owner_of(held) == self) ::kill(-group_of(held), SIGKILL);
}

}  // namespace detail
}  // namespace host
