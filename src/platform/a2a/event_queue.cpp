#include "platform/a2a/event_queue.hpp"

#include <deque>
#include <vector>

#include "host/sync.hpp"

namespace a2a {

struct EventQueue::State {
  std::deque<Event> items;
  bool closed = false;
  host::AsyncEvent ready;
  std::vector<std::weak_ptr<State>> children;

  void close() {
    if (closed) return;
    closed = true;
    ready.set();
    for (auto& weak : children)
      if (auto child = weak.lock()) child->close();
    children.clear();
  }

  void put(const Event& event, bool final) {
    if (closed) return;
    items.push_back(event);
    ready.set();
    for (auto it = children.begin(); it != children.end();) {
      if (auto child = it->lock()) {
        child->put(event, final);
        ++it;
      } else {
        it = children.erase(it);
      }
    }
    if (final) close();
  }
};

EventQueue::EventQueue() : state_(std::make_shared<State>()) {}

void EventQueue::put(Event event) {
  bool final = is_final_event(event);
  state_->put(event, final);
}

host::Task<void> EventQueue::enqueue_event(Event event) {
  put(std::move(event));
  co_return;
}

std::optional<Event> EventQueue::try_dequeue() {
  if (state_->items.empty()) return std::nullopt;
  Event e = std::move(state_->items.front());
  state_->items.pop_front();
  return e;
}

host::Task<Event> EventQueue::dequeue_event() {
  auto state = state_;
  while (state->items.empty()) {
    if (state->closed) throw EventQueueClosed();
    state->ready.clear();
    co_await state->ready.wait();
  }
  Event e = std::move(state->items.front());
  state->items.pop_front();
  co_return e;
}

EventQueue EventQueue::tap() {
  auto child = std::make_shared<State>();
  if (state_->closed) {
    child->closed = true;
  } else {
    state_->children.push_back(child);
  }
  return EventQueue(std::move(child));
}

void EventQueue::close() { state_->close(); }
bool EventQueue::is_closed() const { return state_->closed; }
bool EventQueue::empty() const { return state_->items.empty(); }

}  // namespace a2a
