#include "host/child_process_groups.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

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

namespace detail {

void kill_child_process_groups() noexcept {
  const pid_t self = ::getpid();
  for (const std::atomic<std::uint64_t>& slot : child_process_groups)
    if (const std::uint64_t held = slot.load(); owner_of(held) == self) ::kill(-group_of(held), SIGKILL);
}

}  // namespace detail
}  // namespace host
