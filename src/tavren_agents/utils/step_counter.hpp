// Running step numbers, one sequence per asynchronous context, in nested scopes.
//
// The record lives in a context variable as a shared pointer, so every task started from a
// context that holds it (host::create_task copies the context, values by reference) draws from
// the same sequence. Only the outermost scope restarts the numbering; closing never changes the
// count; numbers are handed out with or without an open scope.
#pragma once

#include "host/context.hpp"

#include <cstdint>
#include <memory>
#include <mutex>

namespace tavren_agents::utils {

struct StepCounterState {
  std::int64_t count = 0;  // the last number handed out
  std::int64_t depth = 0;  // scopes open now
  std::mutex lock;         // tasks sharing a record may run on other threads (to_thread)
};

// Without the usual leading underscore of module-private names: an underscore followed by a
// capital letter is reserved to the implementation in C++.
inline host::ContextVar<std::shared_ptr<StepCounterState>> STEP_COUNTER_STATE_CVAR{"tavren_step_counter_state"};

// The current context's record, created (in this context only) when it holds none.
std::shared_ptr<StepCounterState> _ensure_step_counter_state();
void start_step_counter_scope(std::int64_t start = 1);
void end_step_counter_scope();
std::int64_t get_next_step_number();

}  // namespace tavren_agents::utils
