// The agent side of a server: the request handler calls execute for each incoming message and
// cancel for a cancellation request. Both report through the event queue; the context and the
// queue stay valid until the returned task has finished (the queue handle may be kept longer).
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
