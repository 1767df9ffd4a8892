// Serving an agent over A2A.
#include <algorithm>
#include <thread>

#include "host/errors.hpp"
#include "platform/a2a/application.hpp"
#include "tavren_agents/agent/agent_executor_mapping.hpp"
#include "tavren_agents/agent/base_agent.hpp"
#include "tavren_agents/agent/traced_operation.hpp"

namespace tavren_agents::agent {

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
  std::shared_ptr<::a2a::AgentExecutor> executor = factory(std::move(self));
  std::shared_ptr<::a2a::RequestHandler> handler =
      options.request_handler ? *options.request_handler
                              : std::make_shared<::a2a::DefaultRequestHandler>(std::move(executor), task_store);
  ::a2a::A2AApplication application(std::move(agent_card), std::move(handler));
  A2AWebApplication web;
  web.routes = application.routes();
  // MCP tools called on other loops run on their sessions' loop: MCP servers change nothing here.
  const unsigned default_threads = std::max(1u, std::thread::hardware_concurrency());
  web.io_threads = options.io_threads ? std::max(1u, *options.io_threads) : default_threads;
  if (options.routes) {
    for (auto& route : *options.routes) web.routes.push_back(std::move(route));
  }
  return web;
}

}  // namespace tavren_agents::agent
