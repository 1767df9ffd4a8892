// The queue through which an agent executor hands a task's events to whoever serves the request.
// EventQueue is a handle: copies share one queue. tap() makes a child queue that receives every
// event enqueued from then on; closing a queue closes its children. Enqueuing a final event
// (see is_final_event) closes the queue after that event, so a reader drains what is there and
// then sees the end. Thread-safe: an executor may enqueue on one loop while a subscriber on
// another dequeues; events come out of each queue in the order they went in. One reader per queue.
#pragma once

#include <memory>
#include <optional>

#include "host/errors.hpp"
#include "host/task.hpp"
#include "platform/a2a/events.hpp"

namespace a2a {

// dequeue_event() on a closed, drained queue.
class EventQueueClosed : public host::RuntimeError {
 public:
  EventQueueClosed() : host::RuntimeError("Queue is closed.") {}
  std::string_view kind() const noexcept override { return "QueueClosed"; }
};

class EventQueue {
 public:
  EventQueue();

  // Appends the event here and in every child. Once closed, the event is dropped.
  host::Task<void> enqueue_event(Event event);
  void put(Event event);
  // The next event, waiting for one; EventQueueClosed once closed and drained.
  host::Task<Event> dequeue_event();
  // The same, with the end as nullopt: for readers that drain a queue to its end, which would
  // otherwise pay for an exception on every queue.
  host::Task<std::optional<Event>> next_event();
  // The next event if one is waiting.
  std::optional<Event> try_dequeue();

  EventQueue tap();
  void close();
  bool is_closed() const;
  bool empty() const;

  bool operator==(const EventQueue& other) const { return state_ == other.state_; }

  struct State;

 private:
  explicit EventQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace a2a
