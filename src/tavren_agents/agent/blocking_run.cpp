#include "tavren_agents/agent/blocking_run.hpp"

#include "host/errors.hpp"
#include "tavren_agents/agent/base_agent.hpp"

namespace tavren_agents::agent {

void detail::refuse_inside_running_loop() {
  if (host::in_running_loop())
    throw host::RuntimeError("a blocking run cannot be called from a running event loop: co_await arun() instead");
}

host::Task<host::Json> detail::blocking_run(BaseAgent& agent, host::Task<host::Json> run) {
  agent.begin_blocking_run();
  std::exception_ptr failure;
  host::Json result;
  try {
    result = co_await std::move(run);
  } catch (const host::CancelledError&) {
    // The caller of a blocking call cannot have cancelled it: a cancellation from inside the run
    // (a tool that raised one, say) is the run's failure, an ordinary error its caller can catch.
    failure = std::make_exception_ptr(host::RuntimeError("the run was cancelled"));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await agent.end_blocking_run();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace tavren_agents::agent
