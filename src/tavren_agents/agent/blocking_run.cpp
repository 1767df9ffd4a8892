#include "tavren_agents/agent/blocking_run.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "host/context.hpp"
#include "host/errors.hpp"
#include "tavren_agents/agent/base_agent.hpp"

namespace tavren_agents::agent {

namespace {

// One blocking run: its agent and the agents whose runs ran inside it. Its tasks may reach it from
// several threads (a tool's work moved to a worker thread), hence the lock.
struct BlockingRunRecord {
  explicit BlockingRunRecord(BaseAgent& agent) : agent(&agent) {}
  BaseAgent* const agent;
  std::mutex mutex;
  std::vector<std::shared_ptr<BaseAgent>> joined;
  bool ended = false;
};

// The blocking run the current task is part of; tasks started inside it inherit it.
host::ContextVar<std::shared_ptr<BlockingRunRecord>>& blocking_run_var() {
  static host::ContextVar<std::shared_ptr<BlockingRunRecord>> var{"tavren_agents_blocking_run"};
  return var;
}

}  // namespace

void detail::refuse_inside_running_loop() {
  if (host::in_running_loop())
    throw host::RuntimeError("a blocking run cannot be called from a running event loop: co_await arun() instead");
}

void detail::join_blocking_run(BaseAgent& agent) {
  const std::shared_ptr<BlockingRunRecord>* found = blocking_run_var().get_if();
  if (!found || !*found) return;
  BlockingRunRecord& record = **found;
  if (record.agent == &agent) return;
  std::shared_ptr<BaseAgent> joining = agent.weak_from_this().lock();
  if (!joining) return;
  {
    const std::lock_guard lock(record.mutex);
    // A task that outlives the run is not part of it any more.
    if (record.ended) return;
    if (std::find(record.joined.begin(), record.joined.end(), joining) != record.joined.end()) return;
    record.joined.push_back(joining);
  }
  joining->begin_blocking_run();
}

host::Task<host::Json> detail::blocking_run(BaseAgent& agent, host::Task<host::Json> run) {
  agent.begin_blocking_run();
  auto record = std::make_shared<BlockingRunRecord>(agent);
  host::ContextToken token = blocking_run_var().set(record);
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
  blocking_run_var().reset(token);
  std::vector<std::shared_ptr<BaseAgent>> joined;
  {
    const std::lock_guard lock(record->mutex);
    record->ended = true;
    joined.swap(record->joined);
  }
  co_await agent.end_blocking_run();
  for (const auto& other : joined) co_await other->end_blocking_run();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace tavren_agents::agent
