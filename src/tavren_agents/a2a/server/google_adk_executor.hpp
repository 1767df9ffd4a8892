// Serves one Google ADK agent over A2A: each incoming message runs the agent's A2A stream in the
// ADK session named after the A2A task. An authentication request of the run becomes the task's
// final auth-required status, whose message names the page to visit.
//
// The agent's stream speaks in status chunks ({"status", "content"}), which the base's dispatch
// does not know; they are translated into stream events first, so that the client sees the
// agent's progress, its answer and its failures: "working" becomes a status update, "completed"
// the final response, "failed" an error event. "canceled" sends nothing: the cancellation that
// follows it is reported by the base. A record of any other shape goes to the dispatch as it is.
//
// A task's session lives as long as the task can still receive messages: it is deleted once no
// message of the task is being handled and its last run did not end in auth-required, and when
// such a waiting task is cancelled, so a server's sessions do not grow with the tasks it has
// served. A message that answers a waiting task keeps the session for its own run.
//
// Thread-safe: tasks run on several loops at once (a server's io threads). The session
// bookkeeping is guarded by the base's _task_maps_mutex; the agent, shared by every task, keeps
// its sessions in a thread-safe session service.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/json.hpp"
#include "host/task.hpp"
#include "tavren_agents/a2a/server/base_executor.hpp"

namespace tavren_agents::agent {
class BaseAgent;
class GoogleADKAgent;
}  // namespace tavren_agents::agent

namespace tavren_agents::a2a::server {

class GoogleADKExecutor : public BaseA2AExecutor {
 public:
  // host::TypeError "Expected agent to be GoogleADKAgent, got <class>" for any other kind of agent.
  explicit GoogleADKExecutor(std::shared_ptr<agent::BaseAgent> agent);

  std::string_view class_name() const override { return "GoogleADKExecutor"; }

  host::Task<void> execute(::a2a::RequestContext& context, ::a2a::EventQueue& event_queue) override;
  // The base's cancellation; a task that was waiting for the caller then loses its session.
  host::Task<void> cancel(::a2a::RequestContext& context, ::a2a::EventQueue& event_queue) override;

  // Reads the agent's stream for one task until the task is finished. A failure fails the task
  // ("Error during streaming: ...") and is raised again.
  virtual host::Task<void> _process_stream(std::string query, ::a2a::TaskUpdater updater, std::string task_id,
                                           std::string context_id, ::a2a::EventQueue event_queue,
                                           std::optional<host::JsonObject> metadata);
  // Without request metadata.
  host::Task<void> _process_stream(std::string query, ::a2a::TaskUpdater updater, std::string task_id,
                                   std::string context_id, ::a2a::EventQueue event_queue);

  // The stream event for one record of the agent's stream: a status chunk translated, none for
  // "canceled", any other record unchanged.
  static std::optional<types::A2AEvent> _to_stream_event(const host::JsonObject& record);

  const std::shared_ptr<agent::GoogleADKAgent> agent;

 protected:
  // What keeps a task's session, per task id, under _task_maps_mutex.
  struct SessionHold {
    int messages = 0;              // messages of the task being handled
    bool awaiting_caller = false;  // its last run asked the caller for something
  };
  std::unordered_map<std::string, SessionHold> _session_holds;

 private:
  // Deletes the task's session when nothing holds it any more. With _task_maps_mutex held.
  void release_unheld_session(std::unordered_map<std::string, SessionHold>::iterator hold);
  void set_awaiting_caller(const std::string& task_id, bool awaiting);
};

}  // namespace tavren_agents::a2a::server
