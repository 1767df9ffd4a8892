// The agent side of a server: the request handler calls execute for each incoming message and
// cancel for a cancellation request. Both report through the event queue; the context and the
// queue stay valid until the returned task has finished (the queue handle may be kept longer).
//
// One executor serves every request of a server: execute and cancel run at the same time on
// several threads (a server's io threads) for different tasks, so what an executor keeps across
// tasks must be thread-safe. A task's next execute starts only once the one before has reported
// its final event or returned (it may still be winding up); a cancel of a task that is executing
// runs on the loop of that execute.
#pragma once

#include "host/task.hpp"
#include "platform/a2a/event_queue.hpp"
#include "platform/a2a/request_context.hpp"

namespace a2a {

class AgentExecutor {
 public:
  virtual ~AgentExecutor() = default;
  virtual host::Task<void> execute(RequestContext& context, EventQueue& event_queue) = 0;
  virtual host::Task<void> cancel(RequestContext& context, EventQueue& event_queue) = 0;
};

}  // namespace a2a
