// Serves one graph agent over A2A: each incoming message runs the agent's A2A stream for the
// message's text, in the conversation thread named after the A2A task, and every stream event goes
// through the base executor's dispatch.
//
// Thread-safe: tasks run on several loops at once (a server's io threads). The executor keeps no
// state beyond the base's; its agent is shared by every task.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/json.hpp"
#include "host/task.hpp"
#include "tavren_agents/a2a/server/base_executor.hpp"

namespace tavren_agents::agent {
class BaseAgent;
class BaseLangGraphAgent;
}  // namespace tavren_agents::agent

namespace tavren_agents::a2a::server {

class LangGraphA2AExecutor : public BaseA2AExecutor {
 public:
  // host::TypeError "Expected langgraph_agent_instance to be BaseLangGraphAgent, got <class>"
  // for any other kind of agent.
  explicit LangGraphA2AExecutor(std::shared_ptr<agent::BaseAgent> langgraph_agent_instance);

  std::string_view class_name() const override { return "LangGraphA2AExecutor"; }

  host::Task<void> execute(::a2a::RequestContext& context, ::a2a::EventQueue& event_queue) override;

  // {"configurable": {<the agent's thread id key>: task_id}}.
  virtual host::JsonObject _get_configurable_kwargs(const std::string& task_id);
  // Reads the agent's stream and dispatches each event until the task is finished. A failure
  // fails the task ("Error during streaming: ...") and is raised again.
  virtual host::Task<void> _process_stream(std::string query, ::a2a::TaskUpdater updater, std::string task_id,
                                           std::string context_id, ::a2a::EventQueue event_queue,
                                           std::optional<host::JsonObject> metadata);
  // Without request metadata.
  host::Task<void> _process_stream(std::string query, ::a2a::TaskUpdater updater, std::string task_id,
                                   std::string context_id, ::a2a::EventQueue event_queue);

  const std::shared_ptr<agent::BaseLangGraphAgent> agent;
};

}  // namespace tavren_agents::a2a::server
