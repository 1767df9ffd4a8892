#include "tavren_agents/utils/step_counter.hpp"

namespace tavren_agents::utils {

std::shared_ptr<StepCounterState> _ensure_step_counter_state() {
  if (const auto* state = STEP_COUNTER_STATE_CVAR.get_if(); state && *state) return *state;
  auto fresh = std::make_shared<StepCounterState>();
  STEP_COUNTER_STATE_CVAR.set(fresh);
  return fresh;
}

void start_step_counter_scope(std::int64_t start) {
  auto state = _ensure_step_counter_state();
  std::lock_guard guard(state->lock);
  if (state->depth == 0) state->count = start - 1;
  ++state->depth;
}

void end_step_counter_scope() {
  auto state = _ensure_step_counter_state();
  std::lock_guard guard(state->lock);
  if (state->depth > 0) --state->depth;
}

std::int64_t get_next_step_number() {
  auto state = _ensure_step_counter_state();
  std::lock_guard guard(state->lock);
  return ++state->count;
}

}  // namespace tavren_agents::utils
