/*
 * Reports a chain run's progress to its handlers strictly one at a time: each hook awaits one
 * handler before it calls the next, so a slow handler holds up the later ones and the run itself.
 * start_chain_run comes first, since it makes the run id that the manager's later hooks pass
 * along. An exception from a handler leaves the loop, and the handlers after it do not hear of
 * that event.
 */
#include "platform/langchain_core/chain_callbacks.hpp"

#include "platform/langchain_core/run_events.hpp"

namespace langchain_core {

host::Task<> ChainCallbackHandler::on_chain_start(std::string, host::JsonObject) { co_return; }
host::Task<> ChainCallbackHandler::on_chain_end(std::string, host::JsonObject) { co_return; }
host::Task<> ChainCallbackHandler::on_chain_error(std::string, std::string) { co_return; }
host::Task<> ChainCallbackHandler::on_agent_action(std::string, AgentAction, bool, std::optional<std::string>) {
  co_return;
}
host::Task<> ChainCallbackHandler::on_agent_finish(std::string, AgentFinish, bool, std::optional<std::string>) {
  co_return;
}

host::Task<> AsyncCallbackManagerForChainRun::on_agent_action(AgentAction action, bool verbose,
                                                              std::optional<std::string> color) {
  // The loop reads handlers_ and run_id_ again after each suspension, so the manager must outlive
  // the task.
  for (const auto& handler : handlers_) co_await handler->on_agent_action(run_id_, action, verbose, color);
}

host::Task<> AsyncCallbackManagerForChainRun::on_agent_finish(AgentFinish finish, bool verbose,
                                                              std::optional<std::string> color) {
  for (const auto& handler : handlers_) co_await handler->on_agent_finish(run_id_, finish, verbose, color);
}

host::Task<> AsyncCallbackManagerForChainRun::on_chain_end(host::JsonObject outputs) {
  for (const auto& handler : handlers_) co_await handler->on_chain_end(run_id_, outputs);
}

host::Task<> AsyncCallbackManagerForChainRun::on_chain_error(std::string error) {
  for (const auto& handler : handlers_) co_await handler->on_chain_error(run_id_, error);
}

Callbacks AsyncCallbackManagerForChainRun::get_child() const {
  return std::make_shared<AsyncCallbackManagerForToolRun>(new_run_id());
}

std::shared_ptr<CallbackManagerForToolRun> CallbackManagerForChainRun::get_child() const {
  return std::make_shared<CallbackManagerForToolRun>(new_run_id());
}

host::Task<std::shared_ptr<AsyncCallbackManagerForChainRun>> start_chain_run(ChainCallbackHandlers handlers,
                                                                             host::JsonObject inputs) {
  auto manager = std::make_shared<AsyncCallbackManagerForChainRun>(new_run_id(), std::move(handlers));
  // Handlers take the inputs by value, so one that changes its copy does not affect the next. If a
  // handler throws here, the caller gets no manager, though earlier handlers have already seen the
  // start.
  for (const auto& handler : manager->handlers()) co_await handler->on_chain_start(manager->run_id(), inputs);
  co_return manager;
}

}  // namespace langchain_core
