// Serves one Langflow agent over A2A: each incoming message runs the agent's A2A stream for the
// message's text in the Langflow session named after the A2A task, and every stream event goes
// through the base executor's dispatch with the request metadata overlaid by the metadata of
// the events read so far.
//
// Thread-safe: tasks run on several loops at once (a server's io threads). The executor keeps no
// state beyond the base's; its agent is shared by every task.
//
// Not part of the a2a/server package header: include this module itself.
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
class LangflowAgent;
}  // namespace tavren_agents::agent

namespace tavren_agents::a2a::server {

class LangflowA2AExecutor : public BaseA2AExecutor {
 public:
  // host::TypeError "Expected LangflowAgent instance, got <class>" for any other kind of agent.
  explicit LangflowA2AExecutor(std::shared_ptr<agent::BaseAgent> langflow_agent_instance);

  std::string_view class_name() const override { return "LangflowA2AExecutor"; }

  host::Task<void> execute(::a2a::RequestContext& context, ::a2a::EventQueue& event_queue) override;

  // {"configurable": {"thread_id": task_id}}, new maps on each call.
  virtual host::JsonObject _get_configurable_kwargs(const std::string& task_id);
  // Reads the agent's stream and dispatches each event until the task is finished. A failure
  // fails the task ("Error during Langflow execution: ...") and is raised again.
  virtual host::Task<void> _process_stream(std::string query, ::a2a::TaskUpdater updater, std::string task_id,
                                           std::string context_id, ::a2a::EventQueue event_queue,
                                           std::optional<host::JsonObject> metadata);
  // Without request metadata.
  host::Task<void> _process_stream(std::string query, ::a2a::TaskUpdater updater, std::string task_id,
                                   std::string context_id, ::a2a::EventQueue event_queue);

  const std::shared_ptr<agent::LangflowAgent> agent;
};

}  // namespace tavren_agents::a2a::server
