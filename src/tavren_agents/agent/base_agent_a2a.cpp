// Serving an agent over A2A.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/errors.hpp"
#include "platform/a2a/application.hpp"
#include "tavren_agents/a2a/server/base_executor.hpp"
#include "tavren_agents/agent/agent_executor_mapping.hpp"
#include "tavren_agents/agent/base_agent.hpp"
#include "tavren_agents/agent/base_agent_internal.hpp"
#include "tavren_agents/agent/traced_operation.hpp"

namespace tavren_agents::agent {

namespace {

using StopHook = std::function<host::Task<void>()>;

// "task <id> in tool 'a'", "task <id> in tools 'a', 'b'", or "task <id>" while it calls none.
std::string describe_run(const BaseAgent& agent, const std::string& task_id) {
  const std::vector<std::string> tools = agent.running_tool_calls(task_id);
  std::string text = "task " + task_id;
  for (std::size_t i = 0; i < tools.size(); ++i)
    text += (i == 0 ? (tools.size() == 1 ? " in tool '" : " in tools '") : ", '") + tools[i] + "'";
  return text;
}

// The server cancels its stop hooks once its shutdown_timeout has passed. Runs still going on then
// hold the stop (a tool that catches its cancellation and goes on), so they are named, each with
// the tools it is calling, in one line. The handler's stop ends with the runs it knows of; a run
// whose cancel request has been answered while it still winds down is no longer among them, but
// holds the stop all the same: the executor's runs are waited for too, within the same bound.
host::Task<void> stop_naming_held_runs(StopHook stop, std::shared_ptr<BaseAgent> agent,
                                       std::shared_ptr<a2a::server::BaseA2AExecutor> executor) {
  try {
    co_await stop();
    co_await executor->wait_until_no_runs();
  } catch (const host::CancelledError&) {
    const std::vector<std::string> task_ids = executor->running_task_ids();
    if (!task_ids.empty()) {
      std::vector<std::string> runs;
      runs.reserve(task_ids.size());
      for (const auto& task_id : task_ids) runs.push_back(describe_run(*agent, task_id));
      base_agent_logger().warning(
          "Agent '{}': {} {} still going on after the server's stop waited its shutdown_timeout: {} "
          "(a tool that goes on after its cancellation holds the stop until it returns)",
          agent->name, runs.size(), runs.size() == 1 ? "run" : "runs", fmt::join(runs, "; "));
    }
    throw;
  }
}

}  // namespace

std::vector<std::string> BaseAgent::running_tool_calls(std::string_view) const { return {}; }

A2AWebApplication BaseAgent::to_a2a(::a2a::AgentCard agent_card, ToA2AOptions options) {
  auto span = detail::trace_function("BaseAgent.to_a2a");
  std::shared_ptr<::a2a::TaskStore> task_store =
      options.task_store ? *options.task_store : std::make_shared<::a2a::InMemoryTaskStore>();
  // Looked up and built on every call, also when the caller brings a request handler: an agent
  // kind that cannot be served fails here, not on its first request.
  const AgentExecutorFactory& factory = agent_executor_factory(class_name());
  std::shared_ptr<BaseAgent> self;
  try {
    self = shared_from_this();
  } catch (const std::bad_weak_ptr&) {
    throw host::RuntimeError("Agent '" + name + "': to_a2a needs an agent held by std::shared_ptr");
  }
  // A slot that is present but empty would only fail on the first request, far from here: a null
  // handler, or a null store for the handler built here.
  if (options.request_handler && !*options.request_handler)
    throw host::ValueError("Agent '" + name + "': to_a2a was given a null request_handler");
  if (!options.request_handler && !task_store)
    throw host::ValueError("Agent '" + name + "': to_a2a was given a null task_store");
  std::shared_ptr<::a2a::AgentExecutor> executor = factory(self);
  auto served_by = std::dynamic_pointer_cast<a2a::server::BaseA2AExecutor>(executor);
  const bool own_handler = !options.request_handler;
  std::shared_ptr<::a2a::RequestHandler> handler =
      options.request_handler ? *options.request_handler
                              : std::make_shared<::a2a::DefaultRequestHandler>(std::move(executor), task_store);
  ::a2a::A2AApplication application(std::move(agent_card), std::move(handler));
  A2AWebApplication web;
  web.routes = application.routes();
  // The runs are this executor's only when the handler built here serves them.
  if (own_handler && served_by) {
    for (auto& route : web.routes) {
      if (!route.on_stop) continue;
      route.on_stop = [stop = std::move(route.on_stop), self, served_by] {
        return stop_naming_held_runs(stop, self, served_by);
      };
    }
  }
  // MCP tools called on other loops run on their sessions' loop: MCP servers change nothing here.
  const unsigned default_threads = std::max(1u, std::thread::hardware_concurrency());
  web.io_threads = options.io_threads ? std::max(1u, *options.io_threads) : default_threads;
  if (options.routes) {
    for (auto& route : *options.routes) web.routes.push_back(std::move(route));
  }
  return web;
}

}  // namespace tavren_agents::agent
