#include "platform/a2a/event_queue.hpp"

#include <deque>
#include <mutex>
#include <vector>

#include "host/sync.hpp"

namespace a2a {

struct EventQueue::State {
  // Guards items, closed and children: the executor may enqueue on one thread while a subscriber
  // on another dequeues.
  mutable std::mutex mutex;
  std::deque<Event> items;
  bool closed = false;
  host::AsyncEvent ready;
  std::vector<std::weak_ptr<State>> children;

  // Locks parent before child, never the other way round.
  void close() {
    std::vector<std::weak_ptr<State>> to_close;
    {
      const std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      to_close.swap(children);
    }
    ready.set();
    for (auto& weak : to_close)
      if (auto child = weak.lock()) child->close();
  }

  // True when take() has something to give: an event, or the end. Otherwise clears `ready`
  // under the lock, so that a put after this sets it again and the wait cannot miss it.
  bool can_take() {
    const std::lock_guard lock(mutex);
    if (!items.empty() || closed) return true;
    ready.clear();
    return false;
  }
  // The next event; nullopt once closed and drained.
  std::optional<Event> take() {
    const std::lock_guard lock(mutex);
    if (items.empty()) return std::nullopt;
    std::optional<Event> e(std::move(items.front()));
    items.pop_front();
    return e;
  }

  // Each child gets a copy of its own and this queue keeps the event itself: a queue without
  // children, the usual case, copies nothing.
  void put(Event&& event, bool final) {
    {
      // Held while the children get it, so that events from two threads reach every child in
      // the order they reached this queue.
      const std::lock_guard lock(mutex);
      if (closed) return;
      for (auto it = children.begin(); it != children.end();) {
        if (auto child = it->lock()) {
          child->put(Event(event), final);
          ++it;
        } else {
          it = children.erase(it);
        }
      }
      items.push_back(std::move(event));
      // Closed in the same hold, so that an event put from another thread meanwhile cannot come
      // in after the final one. Each child has closed itself the same way.
      if (final) {
        closed = true;
        children.clear();
      }
    }
    ready.set();
  }
};

EventQueue::EventQueue() : state_(std::make_shared<State>()) {}

void EventQueue::put(Event event) {
  const bool final = is_final_event(event);
  state_->put(std::move(event), final);
}

host::Task<void> EventQueue::enqueue_event(Event event) {
  put(std::move(event));
  co_return;
}

std::optional<Event> EventQueue::try_dequeue() { return state_->take(); }

host::Task<Event> EventQueue::dequeue_event() {
  std::optional<Event> event = co_await next_event();
  if (!event) throw EventQueueClosed();
  co_return std::move(*event);
}

host::Task<std::optional<Event>> EventQueue::next_event() {
  auto state = state_;
  // (No event is held in a local here: a local lives in the coroutine's frame, and an event is
  // large enough to push the frame past the sizes the loop thread recycles.)
  while (!state->can_take()) co_await state->ready.wait();
  co_return state->take();
}

EventQueue EventQueue::tap() {
  auto child = std::make_shared<State>();
  const std::lock_guard lock(state_->mutex);
  if (state_->closed) {
    child->closed = true;
  } else {
    state_->children.push_back(child);
  }
  return EventQueue(std::move(child));
}

void EventQueue::close() { state_->close(); }

bool EventQueue::is_closed() const {
  const std::lock_guard lock(state_->mutex);
  return state_->closed;
}

bool EventQueue::empty() const {
  const std::lock_guard lock(state_->mutex);
  return state_->items.empty();
}

}  // namespace a2a
