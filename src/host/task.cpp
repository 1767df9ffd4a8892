/*
 * Runs the life of a task: starting state, waiting, cancellation, completion and the teardown of
 * its loop. A task's state collects waiters and callbacks until finish() records the outcome and
 * releases them; a cancellation request travels the other way, as a signal posted to the task's
 * loop. Bookkeeping for each loop sits in Asio services, which are created on first use and shut
 * down with the loop: one links the live tasks, one counts posts from other threads, one lists the
 * waits for worker threads. The sleeping, timeout and gathering functions build on these parts.
 */
#include "host/task.hpp"
#include "host/loop_tasks.hpp"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace host {

namespace {

// A count rather than a flag, so that the end of a nested scope leaves the thread marked for the
// outer one.
thread_local int loops_running = 0;

}  // namespace

// Stricter than in_running_loop(): a thread that merely runs a loop is not enough, a task's
// environment must be installed.
Executor current_executor() {
  if (detail::TaskEnv* env = detail::current_state().env) return env->loop;
  throw RuntimeError("no running event loop");
}

bool in_running_loop() noexcept {
  return loops_running > 0 || detail::current_state().env != nullptr;
}

namespace detail {

// The live tasks of one loop, so that a loop run to completion can cancel what is left.
class TaskRegistry : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit TaskRegistry(boost::asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<TaskStateBase>& st) {
    std::lock_guard lock(mutex_);
    // After shutdown the state stays unregistered with a null registry_, so its destructor will
    // not reach for a registry that is gone.
    if (closed_) return;
    TaskStateBase* t = st.get();
    t->registry_prev_ = nullptr;
    t->registry_next_ = head_;
    if (head_) head_->registry_prev_ = t;
    head_ = t;
    t->registry_ = this;
  }
  void remove(TaskStateBase* st) {
    std::lock_guard lock(mutex_);
    // finish(), the destructor and shutdown() can each be the one that unlinks a state; whoever
    // comes later finds registry_ cleared and does nothing.
    if (st->registry_ != this) return;
    unlink(st);
  }
  // Collects owning references under the mutex and cancels after releasing it. Dropping the last
  // reference to a state runs its destructor, which calls remove() and locks the same mutex, so
  // that must not happen inside the locked block.
  void cancel_all() {
    std::vector<std::shared_ptr<TaskStateBase>> tasks;
    {
      std::lock_guard lock(mutex_);
      for (TaskStateBase* st = head_; st; st = st->registry_next_) {
        // A state whose last owner is going away is finished with anyway.
        if (auto p = st->weak_from_this().lock()) tasks.push_back(std::move(p));
      }
    }
    for (auto& t : tasks) t->request_cancel();
  }

 private:
  // Clears the back pointer of every state still linked, since handles may keep states alive
  // longer than the loop.
  void shutdown() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    while (head_) unlink(head_);
  }
  // With mutex_ held.
  void unlink(TaskStateBase* st) noexcept {
    if (st->registry_prev_) {
      st->registry_prev_->registry_next_ = st->registry_next_;
    } else {
      head_ = st->registry_next_;
    }
    if (st->registry_next_) st->registry_next_->registry_prev_ = st->registry_prev_;
    st->registry_prev_ = st->registry_next_ = nullptr;
    st->registry_ = nullptr;
  }

  std::mutex mutex_;
  TaskStateBase* head_ = nullptr;
  bool closed_ = false;
};

// Posts into a loop from threads other than its own that have not returned yet. Services shut
// down before the scheduler they were added after, so waiting here keeps the scheduler (and the
// condition variable a post signals) alive until every such post has returned.
class ForeignPosts : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit ForeignPosts(boost::asio::execution_context& ctx) : service(ctx) {}

  void post(Resumption& r, std::exception_ptr e) {
    // Raised before the post and lowered only after it has returned; the release here pairs with
    // the acquire in shutdown(), so the loop's destruction comes after everything the post did.
    in_flight_.fetch_add(1, std::memory_order_acq_rel);
    r.resume_later(std::move(e));
    in_flight_.fetch_sub(1, std::memory_order_release);
  }

 private:
  void shutdown() override {
    while (in_flight_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }

  std::atomic<int> in_flight_{0};
};

void resume_from_any_thread(Resumption& r, std::exception_ptr e) {
  TaskEnv* here = current_state().env;
  // Two tasks of one loop have different environments, hence the second comparison by loop. A
  // thread without an environment takes the counted path even if it happens to be the loop's own,
  // which costs a little but gives the same result.
  if (here && r.env && (here == r.env || here->loop == r.env->loop)) {
    r.resume_later(std::move(e));  // on the coroutine's own loop: nothing can destroy it meanwhile
    return;
  }
  auto& ctx = boost::asio::query(r.executor, boost::asio::execution::context);
  boost::asio::use_service<ForeignPosts>(ctx).post(r, std::move(e));
}

// The to_thread waits of one loop. Shared with the waits themselves: the list outlives the loop
// for a body that ends after it.
struct ThreadWait::List {
  std::mutex mutex;
  // Does not own the waits; the to_thread() call and its job hold them.
  ThreadWait* head = nullptr;

  // Takes the pending waits' coroutines out, each wait marked as done with.
  std::vector<Resumption> take_all() {
    // Declared before the lock and returned to the caller, so that no coroutine is destroyed while
    // the mutex is held.
    std::vector<Resumption> taken;
    const std::lock_guard lock(mutex);
    while (ThreadWait* w = head) {
      w->fired_ = true;
      taken.push_back(std::move(w->resumption_));
      unlink(*w);
    }
    return taken;
  }

  // With the mutex held.
  void unlink(ThreadWait& w) noexcept {
    if (w.prev_) {
      w.prev_->next_ = w.next_;
    } else {
      head = w.next_;
    }
    if (w.next_) w.next_->prev_ = w.prev_;
    w.prev_ = w.next_ = nullptr;
  }
};

namespace {

// Holds a loop's list of to_thread waits. At the loop's end (before its scheduler, which destroys
// the queued handlers, shuts down) the waits still pending are dropped the same way.
class ThreadWaits : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit ThreadWaits(boost::asio::execution_context& ctx)
      : service(ctx), list_(std::make_shared<ThreadWait::List>()) {}
  const std::shared_ptr<ThreadWait::List>& list() const noexcept { return list_; }

 private:
  void shutdown() override;
  std::shared_ptr<ThreadWait::List> list_;
};

}  // namespace

ThreadWait::ThreadWait(Resumption r, std::shared_ptr<List> list) noexcept
    : resumption_(std::move(r)), list_(std::move(list)) {}

std::shared_ptr<ThreadWait> ThreadWait::start(Resumption r, boost::asio::cancellation_slot slot) {
  auto& ctx = boost::asio::query(r.executor, boost::asio::execution::context);
  auto wait = std::make_shared<ThreadWait>(std::move(r), boost::asio::use_service<ThreadWaits>(ctx).list());
  {
    // Locked although this is the loop's own thread: a worker finishing another call may be
    // unlinking a neighbour at the same moment.
    List& list = *wait->list_;
    const std::lock_guard lock(list.mutex);
    wait->next_ = list.head;
    if (list.head) list.head->prev_ = wait.get();
    list.head = wait.get();
  }
  if (slot.is_connected()) {
    // A weak pointer, so that the slot does not prolong the life of the wait and the coroutine it
    // holds.
    slot.assign([w = std::weak_ptr<ThreadWait>(wait)](boost::asio::cancellation_type) {
      if (auto n = w.lock()) n->wake(std::make_exception_ptr(CancelledError()));
    });
  }
  return wait;
}

bool ThreadWait::wake(std::exception_ptr e) {
  // Posting with the list's mutex held: the loop cannot be destroyed before the post has returned.
  const std::lock_guard lock(list_->mutex);
  // The body's end, a cancellation and the loop's shutdown compete for this flag under the mutex,
  // and the first one decides. After a shutdown it is set, so a late body posts nothing.
  if (fired_) return false;
  fired_ = true;
  list_->unlink(*this);
  resumption_.resume_later(std::move(e));
  return true;
}

void ThreadWaits::shutdown() {
  // Destroys the waiting coroutines here, on the thread that ends the loop, as the loop destroys
  // its queued handlers.
  std::vector<Resumption> dropped = list_->take_all();
  // take_all() has released the list's mutex by now, so a destructor that runs here may take it.
  dropped.clear();
}

bool is_cancelled_error(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const CancelledError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Removes the context wrapper and the tracking of outstanding work, so that keeping such an
// executor in a task's state does not stop the loop from running out of work. run_on() compares
// two of these to see whether they name the same loop.
Executor plain_loop(const Executor& ex) {
  return boost::asio::prefer(context_inner(ex), boost::asio::execution::outstanding_work.untracked);
}

void register_task(const std::shared_ptr<TaskStateBase>& st) {
  auto& ctx = boost::asio::query(st->loop(), boost::asio::execution::context);
  boost::asio::use_service<TaskRegistry>(ctx).add(st);
}

TaskStateBase::~TaskStateBase() {
  // Must come first of all: the registry's list runs through this object by raw pointer.
  if (registry_) registry_->remove(this);
  if (error_ && !retrieved_ && !is_cancelled_error(error_)) {
    std::string kind = kind_of(error_);
    std::string text = describe(error_);
    std::fprintf(stderr, "Task exception was never retrieved: %s: %s\n", kind.c_str(), text.c_str());
  }
}

// Records the request, then signals a running task. A task not started yet gets no signal: the
// handler posted by create_task() sees the flag and finishes it with CancelledError without
// running its body. True means the request was accepted, not that the task will end as cancelled,
// since it may still complete normally.
bool TaskStateBase::request_cancel() {
  if (done_) return false;
  cancel_requested_ = true;
  if (started_) {
    // Posted, so that no code of the task runs inside this call; the captured reference keeps the
    // state alive until then, and done_ is tested again because the task may finish first.
    // Coroutines started by co_spawn accept terminal cancellation by default.
    boost::asio::post(loop_, [self = shared_from_this()] {
      if (!self->done_) self->signal_.emit(boost::asio::cancellation_type::terminal);
    });
  }
  return true;
}

void TaskStateBase::on_done(std::function<void()> fn) {
  if (done_) {
    fn();
    return;
  }
  callbacks_.push_back(std::move(fn));
}

// Publishes the outcome; only the first call counts. An operation_aborted becomes CancelledError
// only if cancellation was requested, otherwise it remains an ordinary error. done_ is set before
// anyone is told, so a callback that calls on_done() again runs at once instead of joining a list
// nobody will visit.
void TaskStateBase::finish(std::exception_ptr e) {
  if (done_) return;
  if (e && cancel_requested_ && is_operation_aborted(e)) e = std::make_exception_ptr(CancelledError());
  error_ = std::move(e);
  done_ = true;
  if (registry_) registry_->remove(this);
  // Moved to a local, as the callbacks below are, so that whatever they hold, possibly this state
  // itself, is released when finish() returns.
  auto waiters = std::move(waiters_);
  for (auto& w : waiters) w->wake();
  auto callbacks = std::move(callbacks_);
  for (auto& cb : callbacks) cb();
}

// Queues a node that finish() wakes. With forward_cancel, a cancellation goes to the task and the
// waiter stays suspended until the task's outcome arrives; without it, the node is woken at once
// with CancelledError, and the later wake from finish() finds it fired and does nothing.
Task<> TaskStateBase::wait(bool forward_cancel) {
  auto self = shared_from_this();
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  throw_if_cancelled(cs);
  if (done_) co_return;
  bool forwarded = false;
  try {
    co_await suspend([&](Resumption r, boost::asio::cancellation_slot slot) {
      auto node = std::make_shared<WaitNode>(std::move(r));
      waiters_.push_back(node);
      if (!slot.is_connected()) return;
      if (forward_cancel) {
        slot.assign([w = std::weak_ptr<TaskStateBase>(self), &forwarded](boost::asio::cancellation_type) {
          // Once true it stays true: a second cancellation arriving after the task has finished
          // returns false and must not hide that the first was passed on.
          if (auto s = w.lock()) forwarded = s->request_cancel() || forwarded;
        });
      } else {
        slot.assign([w = std::weak_ptr<WaitNode>(node)](boost::asio::cancellation_type) {
          if (auto n = w.lock()) n->wake(std::make_exception_ptr(CancelledError()));
        });
      }
    });
  } catch (const CancelledError&) {
    cs.clear();
    throw;
  }
  // The request went to the task; its outcome answers it.
  if (forwarded) cs.clear();
}

// Keeps the first error and counts down. With three tasks of which the second fails, its error is
// stored, the other two are cancelled, their CancelledErrors are ignored, and the third call
// brings `remaining` to 0 and wakes the caller.
void GatherWait::child_done(const std::shared_ptr<TaskStateBase>& child) {
  if (child->error() && !first_error && !caller_cancelled) {
    first_error = child->error();
    cancel_all();
  }
  if (--remaining == 0 && node) node->wake();
}

void GatherWait::cancel_all() {
  for (auto& t : tasks) t->request_cancel();
}

Task<> gather_wait(std::shared_ptr<GatherWait> g) {
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  // Set before any callback is registered, because on_done() runs the callback immediately for a
  // finished task. An empty list skips the suspension, as no child would ever end it.
  g->remaining = g->tasks.size();
  if (g->remaining > 0) {
    co_await suspend([&](Resumption r, boost::asio::cancellation_slot slot) {
      g->node = std::make_shared<WaitNode>(std::move(r));
      if (slot.is_connected()) {
        slot.assign([w = std::weak_ptr<GatherWait>(g)](boost::asio::cancellation_type) {
          if (auto gw = w.lock()) {
            gw->caller_cancelled = true;
            gw->cancel_all();
          }
        });
      }
      for (auto& t : g->tasks) {
        // Weak pointers, since the tasks hold these callbacks and the GatherWait holds the tasks;
        // owning ones would form a cycle.
        t->on_done([w = std::weak_ptr<GatherWait>(g), t = std::weak_ptr<TaskStateBase>(t)] {
          auto gw = w.lock();
          auto ts = t.lock();
          if (gw && ts) gw->child_done(ts);
        });
      }
    });
  }
  // Only one error is rethrown, so the rest are marked to keep the destructors from reporting them
  // as never retrieved.
  for (auto& t : g->tasks) t->mark_retrieved();
  // The caller's cancellation wins even if every child finished with a value.
  if (g->caller_cancelled) {
    cs.clear();
    throw CancelledError();
  }
  if (g->first_error) std::rethrow_exception(g->first_error);
}

LoopRunningScope::LoopRunningScope() noexcept { ++loops_running; }
LoopRunningScope::~LoopRunningScope() { --loops_running; }

// Runs the loop beyond the end of the main task: its completion posts a cancellation of all
// registered tasks, and run() returns only when their clean-up has left no work, or when the loop
// is stopped.
void run_io_until_done(boost::asio::io_context& io, const std::shared_ptr<TaskStateBase>& main) {
  main->on_done([&io] {
    boost::asio::post(io, [&io] {
      boost::asio::use_service<TaskRegistry>(io).cancel_all();
    });
  });
  {
    LoopRunningScope running;
    io.run();
  }
  if (!main->done()) throw RuntimeError("the event loop stopped before the task completed");
}

void cancel_loop_tasks(boost::asio::execution_context& loop) { boost::asio::use_service<TaskRegistry>(loop).cancel_all(); }

// "1.5", "0.01", "30": the seconds as given, without trailing zeros.
std::string timeout_message(double seconds, std::string_view what) {
  std::string message = fmt::format("Timed out after {:g} s", seconds);
  if (!what.empty()) message += fmt::format(" waiting for {}", what);
  return message;
}

}  // namespace detail

Task<> check_cancelled() {
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  detail::throw_if_cancelled(cs);
}

Task<> sleep(double seconds) {
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  detail::throw_if_cancelled(cs);
  Executor ex = co_await boost::asio::this_coro::executor;
  // Written as a negation so that NaN, for which every comparison is false, also takes this
  // branch.
  if (!(seconds > 0)) {
    co_await boost::asio::post(ex, boost::asio::deferred);
    // The post completes normally even when a cancellation arrives meanwhile, so the state has to
    // be checked by hand.
    detail::throw_if_cancelled(cs);
    co_return;
  }
  // About thirty years: far enough to mean "forever" without overflowing the clock.
  constexpr double kLongest = 1e9;
  boost::asio::steady_timer timer(ex);
  // Infinity is cut to 1e9 seconds as well; on a nanosecond clock that is 1e18 ticks, within the
  // 9.2e18 a signed 64-bit count can hold.
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(seconds, kLongest))));
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::deferred));
  // The timer may have expired just before the cancellation came; the error code then reports
  // success and only the cancellation state shows the request.
  if (ec == boost::asio::error::operation_aborted || cs.cancelled() != boost::asio::cancellation_type::none) {
    cs.clear();
    throw CancelledError();
  }
}

namespace detail {

struct Deadline::Timer {
  explicit Timer(const Executor& loop) : timer(loop) {}
  boost::asio::steady_timer timer;
};

Deadline::Deadline(const Executor& loop, std::chrono::steady_clock::time_point deadline,
                   std::function<void()> on_expiry)
    : timer_(std::make_unique<Timer>(loop)) {
  // A deadline already past completes on a later turn of the loop, never inside this constructor.
  timer_->timer.expires_at(deadline);
  timer_->timer.async_wait([fn = std::move(on_expiry)](const boost::system::error_code& ec) {
    // A cancelled wait also calls this handler, with operation_aborted, and must not count as
    // expiry.
    if (!ec) fn();
  });
}

// The timer's own destructor cancels a wait still pending.
Deadline::~Deadline() = default;

void Deadline::cancel() { timer_->timer.cancel(); }

}  // namespace detail

Task<> gather(std::vector<Task<>> tasks) {
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  detail::throw_if_cancelled(cs);
  Executor loop = detail::plain_loop(co_await boost::asio::this_coro::executor);
  auto g = std::make_shared<detail::GatherWait>();
  // The handles are dropped at once; the shared states in `g` keep the outcomes until
  // gather_wait() has seen them all.
  for (auto& t : tasks) g->tasks.push_back(create_task(loop, std::move(t)).state());
  co_await detail::gather_wait(g);
}

}  // namespace host
