// A queue's end: what is put while a final event is closing it; what its children get.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>

#include "host/task.hpp"
#include "platform/a2a/event_queue.hpp"

namespace a2a {
namespace {

// A loop's executor that runs `hook` (once it is set, and once only) at the start of the next
// post to it. A wait woken by a put posts its resumption from inside that put, so the hook
// stands in for another thread's put landing at that very point.
template <class Inner>
class HookedExecutor {
 public:
  HookedExecutor(Inner inner, std::shared_ptr<std::function<void()>> hook) noexcept
      : inner_(std::move(inner)), hook_(std::move(hook)) {}

  template <class F>
  void execute(F&& f) const {
    if (*hook_) std::exchange(*hook_, nullptr)();
    inner_.execute(std::forward<F>(f));
  }

  template <class Property,
            class = std::enable_if_t<boost::asio::can_query<const Inner&, Property>::value>>
  decltype(auto) query(const Property& p) const {
    return boost::asio::query(inner_, p);
  }
  template <class Property,
            class = std::enable_if_t<boost::asio::can_require<const Inner&, Property>::value>>
  auto require(const Property& p) const {
    using Required = std::decay_t<decltype(boost::asio::require(inner_, p))>;
    return HookedExecutor<Required>(boost::asio::require(inner_, p), hook_);
  }
  template <class Property,
            class = std::enable_if_t<boost::asio::can_prefer<const Inner&, Property>::value>>
  auto prefer(const Property& p) const {
    using Preferred = std::decay_t<decltype(boost::asio::prefer(inner_, p))>;
    return HookedExecutor<Preferred>(boost::asio::prefer(inner_, p), hook_);
  }

  friend bool operator==(const HookedExecutor& a, const HookedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.hook_ == b.hook_;
  }
  friend bool operator!=(const HookedExecutor& a, const HookedExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  std::shared_ptr<std::function<void()>> hook_;
};

Event status(TaskState state, bool final) {
  TaskStatusUpdateEvent e;
  e.task_id = "t";
  e.context_id = "c";
  e.status.state = state;
  e.final = final;
  return e;
}

host::Task<void> read_all(EventQueue queue, std::vector<std::string>& seen) {
  while (std::optional<Event> event = co_await queue.next_event())
    seen.emplace_back(to_string(std::get<TaskStatusUpdateEvent>(*event).status.state));
}

// An event put once the final event is in, while that put is still waking the reader: the queue
// is closed by then, and the reader's last event is the final one.
TEST(EventQueueConcurrency, EventPutWhileFinalEventClosesTheQueueIsDropped) {
  boost::asio::io_context io{1};
  auto hook = std::make_shared<std::function<void()>>();
  host::Executor loop = HookedExecutor<boost::asio::io_context::executor_type>(io.get_executor(), hook);
  EventQueue queue;
  std::vector<std::string> seen;
  auto reader = host::create_task(loop, read_all(queue, seen));
  io.poll();
  ASSERT_FALSE(reader.done());

  *hook = [&queue] { queue.put(status(TaskState::working, false)); };
  queue.put(status(TaskState::completed, true));
  ASSERT_FALSE(*hook);   // the put woke the reader, and the other put came in there
  io.restart();
  io.poll();
  ASSERT_TRUE(reader.done());
  EXPECT_EQ(seen, std::vector<std::string>{"completed"});
  EXPECT_TRUE(queue.is_closed());
}

// A queue keeps the event itself and gives each child a copy: every one of them reads the whole
// event, whichever is read first, and a final event closes them all.
TEST(EventQueue, ChildrenReadWholeEventsOfTheirOwn) {
  EventQueue queue;
  EventQueue child = queue.tap();
  EventQueue grandchild = child.tap();
  TaskStatusUpdateEvent working = std::get<TaskStatusUpdateEvent>(status(TaskState::working, false));
  working.status.message = Message{};
  working.status.message->parts.push_back(TextPart{"the forecast", std::nullopt});
  queue.put(working);
  queue.put(status(TaskState::completed, true));
  for (EventQueue* q : {&grandchild, &queue, &child}) {
    std::optional<Event> first = q->try_dequeue();
    ASSERT_TRUE(first);
    EXPECT_EQ(host::Json(event_to_json(*first)), host::Json(event_to_json(Event(working))));
    ASSERT_TRUE(q->try_dequeue());
    EXPECT_FALSE(q->try_dequeue());
    EXPECT_TRUE(q->is_closed());
  }
}

}  // namespace
}  // namespace a2a
