#include "platform/google_adk/invocation_context.hpp"

#include "host/codec.hpp"
#include "host/errors.hpp"

namespace google_adk {

std::string new_invocation_context_id() { return "e-" + host::uuid4(); }

void InvocationContext::increment_llm_call_count() {
  ++llm_calls_;
  if (run_config.max_llm_calls > 0 && llm_calls_ > run_config.max_llm_calls) {
    throw host::RuntimeError("Max number of llm calls limit of `" + std::to_string(run_config.max_llm_calls) +
                             "` exceeded");
  }
}

}  // namespace google_adk
