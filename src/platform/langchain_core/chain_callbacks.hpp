// Callbacks of a chain run (an agent executor's run): the handlers that watch it and the managers
// through which the run reports to them.
//
// A run gets its manager from `start_chain_run`, which tells every handler that the run began.
// Child runs (a planning step, a tool run) get `get_child()`: the callbacks of a run of their own
// whose parent is this run.
//
// Threads: a manager belongs to one run and its handlers are fixed at construction; a handler
// given to runs on several threads must be safe for that itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/langchain_core/agents.hpp"
#include "platform/langchain_core/callbacks.hpp"

namespace langchain_core {

// Every hook does nothing unless overridden. An error raised by a hook reaches the run.
class ChainCallbackHandler {
 public:
  virtual ~ChainCallbackHandler() = default;
  virtual host::Task<> on_chain_start(std::string run_id, host::JsonObject inputs);
  virtual host::Task<> on_chain_end(std::string run_id, host::JsonObject outputs);
  virtual host::Task<> on_chain_error(std::string run_id, std::string error);
  virtual host::Task<> on_agent_action(std::string run_id, AgentAction action, bool verbose,
                                       std::optional<std::string> color);
  virtual host::Task<> on_agent_finish(std::string run_id, AgentFinish finish, bool verbose,
                                       std::optional<std::string> color);
};

using ChainCallbackHandlers = std::vector<std::shared_ptr<ChainCallbackHandler>>;

// The callbacks handed to a child run.
using Callbacks = std::shared_ptr<AsyncCallbackManagerForToolRun>;

class AsyncCallbackManagerForChainRun {
 public:
  AsyncCallbackManagerForChainRun(std::string run_id, ChainCallbackHandlers handlers)
      : run_id_(std::move(run_id)), handlers_(std::move(handlers)) {}
  virtual ~AsyncCallbackManagerForChainRun() = default;

  const std::string& run_id() const noexcept { return run_id_; }
  const ChainCallbackHandlers& handlers() const noexcept { return handlers_; }

  // Each hook reaches every handler in order.
  host::Task<> on_agent_action(AgentAction action, bool verbose, std::optional<std::string> color);
  host::Task<> on_agent_finish(AgentFinish finish, bool verbose, std::optional<std::string> color);
  host::Task<> on_chain_end(host::JsonObject outputs);
  host::Task<> on_chain_error(std::string error);
  // The callbacks of a child run, with a fresh run id.
  Callbacks get_child() const;

 private:
  std::string run_id_;
  ChainCallbackHandlers handlers_;
};

// The blocking counterpart; blocking runs hand it to their steps.
class CallbackManagerForChainRun {
 public:
  explicit CallbackManagerForChainRun(std::string run_id) : run_id_(std::move(run_id)) {}
  virtual ~CallbackManagerForChainRun() = default;
  const std::string& run_id() const noexcept { return run_id_; }
  std::shared_ptr<CallbackManagerForToolRun> get_child() const;

 private:
  std::string run_id_;
};

// Tells every handler that a run with these inputs began, and gives the run's manager.
host::Task<std::shared_ptr<AsyncCallbackManagerForChainRun>> start_chain_run(ChainCallbackHandlers handlers,
                                                                             host::JsonObject inputs);

}  // namespace langchain_core
