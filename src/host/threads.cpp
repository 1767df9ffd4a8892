#include "host/threads.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstring>

namespace host::detail {

static_assert(sizeof(sigset_t) <= sizeof(unsigned char[128]), "a sigset_t fits the saved mask");

StopSignalsBlockedHere::StopSignalsBlockedHere() noexcept {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigset_t saved;
  if (pthread_sigmask(SIG_BLOCK, &stop, &saved) == 0) {
    std::memcpy(saved_, &saved, sizeof saved);
    restore_ = true;
  }
}

StopSignalsBlockedHere::~StopSignalsBlockedHere() {
  if (!restore_) return;
  sigset_t saved;
  std::memcpy(&saved, saved_, sizeof saved);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace host::detail
