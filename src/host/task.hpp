// Asynchronous operations and tasks on the host loop.
//
// A Task<T> is an Asio awaitable. create_task() runs one concurrently as a task with a copy of the
// current context; awaiting a Task directly runs it in the caller's task and context.
//
// Cancellation reaches a task as host::CancelledError, which is not a std::exception, so handlers
// for ordinary errors never swallow it. Every awaitable here turns Asio's operation_aborted into
// CancelledError at its boundary, and a cancellation is delivered once: the awaitable that raises
// CancelledError consumes it, so clean-up code after the catch may await again.
//
// The loop is single-threaded: a task, its handles and the primitives it shares (locks, events,
// generators) belong to one loop thread. Only to_thread() and run_blocking() cross threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "host/context.hpp"
#include "host/errors.hpp"
#include "host/threads.hpp"
#include "host/worker_pool.hpp"

namespace host {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// The plain executor of the loop the current task runs on. RuntimeError("no running event loop")
// outside host tasks.
Executor current_executor();
// True on a thread that is running a host loop or executing a host task's code.
bool in_running_loop() noexcept;

namespace detail {

// A move-only `void(std::exception_ptr)` callable; holds Asio completion handlers without
// allocating for the small ones coroutines use.
class Completion {
 public:
  Completion() noexcept = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Completion>>>
  explicit Completion(F&& f) {
    using Fn = std::decay_t<F>;
    if constexpr (sizeof(Fn) <= sizeof(buffer_) && alignof(Fn) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<Fn>) {
      ::new (static_cast<void*>(buffer_)) Fn(std::forward<F>(f));
      ops_ = &inline_ops<Fn>;
    } else {
      *reinterpret_cast<Fn**>(buffer_) = new Fn(std::forward<F>(f));
      ops_ = &heap_ops<Fn>;
    }
  }
  Completion(Completion&& other) noexcept : ops_(std::exchange(other.ops_, nullptr)) {
    if (ops_) ops_->move(buffer_, other.buffer_);
  }
  Completion& operator=(Completion&& other) noexcept {
    if (this != &other) {
      reset();
      ops_ = std::exchange(other.ops_, nullptr);
      if (ops_) ops_->move(buffer_, other.buffer_);
    }
    return *this;
  }
  ~Completion() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  // Calls and empties it (the callable is destroyed once the call returns).
  void operator()(std::exception_ptr e) {
    Completion self(std::move(*this));
    self.ops_->call(self.buffer_, std::move(e));
  }
  void reset() noexcept {
    if (ops_) std::exchange(ops_, nullptr)->destroy(buffer_);
  }

 private:
  struct Ops {
    void (*call)(void*, std::exception_ptr);
    void (*move)(void* dst, void* src) noexcept;
    void (*destroy)(void*) noexcept;
  };
  template <class Fn>
  static constexpr Ops inline_ops{
      [](void* p, std::exception_ptr e) { (*static_cast<Fn*>(p))(std::move(e)); },
      [](void* dst, void* src) noexcept {
        ::new (dst) Fn(std::move(*static_cast<Fn*>(src)));
        static_cast<Fn*>(src)->~Fn();
      },
      [](void* p) noexcept { static_cast<Fn*>(p)->~Fn(); }};
  template <class Fn>
  static constexpr Ops heap_ops{
      [](void* p, std::exception_ptr e) { (**static_cast<Fn**>(p))(std::move(e)); },
      [](void* dst, void* src) noexcept { *static_cast<Fn**>(dst) = *static_cast<Fn**>(src); },
      [](void* p) noexcept { delete *static_cast<Fn**>(p); }};

  alignas(std::max_align_t) unsigned char buffer_[32];
  const Ops* ops_ = nullptr;
};

// A suspended coroutine and what it needs to be resumed correctly.
struct Resumption {
  Completion completion;
  Executor executor;              // the coroutine's executor (installs its context)
  Context* context = nullptr;     // the context its code saw when it suspended
  TaskEnv* env = nullptr;

  explicit operator bool() const noexcept { return static_cast<bool>(completion); }
  // Resumes it on this thread, now. Only for callers already on the coroutine's loop thread.
  void resume_now(std::exception_ptr e = nullptr) {
    ContextScope scope(context, env);
    completion(std::move(e));
  }
  // Resumes it through its executor, later.
  void resume_later(std::exception_ptr e = nullptr) {
    boost::asio::post(executor, [c = std::move(completion), e = std::move(e)]() mutable {
      c(std::move(e));
    });
  }
};

// Suspends the calling coroutine; `init(Resumption, cancellation_slot)` runs once it is
// suspended and arranges for the resumption. Awaiting it rethrows the exception it resumes with.
template <class Init>
auto suspend(Init init) {
  return boost::asio::async_initiate<const boost::asio::deferred_t&, void(std::exception_ptr)>(
      [init = std::move(init)](auto handler) mutable {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        Executor ex = boost::asio::get_associated_executor(handler);
        CurrentState& cur = current_state();
        init(Resumption{Completion(std::move(handler)), std::move(ex), cur.context, cur.env},
             slot);
      },
      boost::asio::deferred);
}

// resume_later for a caller that may be on another thread than the coroutine's loop. Asio wakes
// the loop's thread after it has queued the work, so the loop may run that work, finish and be
// destroyed while the posting thread is still signalling it; such posts are counted and the
// loop's destruction waits for them.
void resume_from_any_thread(Resumption& r, std::exception_ptr e);

// A waiter that is woken once, by whichever comes first (completion, cancellation, ...).
// wake() may be called from any thread.
struct WaitNode {
  explicit WaitNode(Resumption r) : resumption(std::move(r)) {}
  bool wake(std::exception_ptr e = nullptr) {
    if (fired.exchange(true, std::memory_order_acq_rel)) return false;
    resume_from_any_thread(resumption, std::move(e));
    return true;
  }
  bool pending() const noexcept { return !fired.load(std::memory_order_acquire); }
  Resumption resumption;
  std::atomic<bool> fired{false};
};
using WaitNodePtr = std::shared_ptr<WaitNode>;

// Throws CancelledError, consuming the request, when the state records a cancellation.
inline void throw_if_cancelled(boost::asio::cancellation_state& cs) {
  if (cs.cancelled() != boost::asio::cancellation_type::none) {
    cs.clear();
    throw CancelledError();
  }
}
inline bool is_operation_aborted(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}
bool is_cancelled_error(const std::exception_ptr& e) noexcept;

// The plain loop executor under a (possibly context-carrying) executor.
Executor plain_loop(const Executor& ex);

class TaskRegistry;

// Shared state of one task.
class TaskStateBase : public std::enable_shared_from_this<TaskStateBase> {
 public:
  explicit TaskStateBase(Executor loop) : loop_(std::move(loop)) {}
  virtual ~TaskStateBase();

  bool done() const noexcept { return done_; }
  bool cancelled() const noexcept { return done_ && is_cancelled_error(error_); }
  const std::exception_ptr& error() const noexcept { return error_; }
  // Asks the task to stop; false when it has finished already.
  bool request_cancel();
  // Runs fn once the task is done (at once when it is). fn must not resume coroutines inline.
  void on_done(std::function<void()> fn);
  // Waits for the task; when forward_cancel, cancelling the waiter cancels the task (the waiter
  // then waits for the task's outcome), otherwise the waiter stops waiting at once.
  Task<> wait(bool forward_cancel);
  void mark_retrieved() noexcept { retrieved_ = true; }

  // Used by the starter.
  void set_started() noexcept { started_ = true; }
  bool cancel_requested() const noexcept { return cancel_requested_; }
  boost::asio::cancellation_slot cancellation_slot() { return signal_.slot(); }
  void finish(std::exception_ptr e);
  const Executor& loop() const noexcept { return loop_; }

 private:
  friend class TaskRegistry;

  Executor loop_;
  std::exception_ptr error_;
  boost::asio::cancellation_signal signal_;
  std::vector<WaitNodePtr> waiters_;
  std::vector<std::function<void()>> callbacks_;
  bool done_ = false;
  bool started_ = false;
  bool cancel_requested_ = false;
  bool retrieved_ = false;
  // The registry's list of live tasks runs through the tasks themselves, so that registering
  // one allocates nothing; both links are guarded by the registry's mutex.
  TaskRegistry* registry_ = nullptr;
  TaskStateBase* registry_prev_ = nullptr;
  TaskStateBase* registry_next_ = nullptr;
};

template <class T>
class TaskState final : public TaskStateBase {
 public:
  using TaskStateBase::TaskStateBase;
  // The outcome: the value (copied for each waiter when copyable) or the task's exception.
  T take() {
    mark_retrieved();
    if (error()) std::rethrow_exception(error());
    if constexpr (std::is_copy_constructible_v<T>) {
      return *value;
    } else {
      if (!value) throw RuntimeError("the task's result was taken already");
      T v = std::move(*value);
      value.reset();
      return v;
    }
  }
  std::optional<T> value;
};

template <>
class TaskState<void> final : public TaskStateBase {
 public:
  using TaskStateBase::TaskStateBase;
  void take() {
    mark_retrieved();
    if (error()) std::rethrow_exception(error());
  }
};

template <class T>
Task<> run_task_body(std::shared_ptr<TaskState<T>> st, Task<T> task) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    st->value.emplace(co_await std::move(task));
  }
}

// Runs `task` on `coroutine_executor` (which decides the context) into `st`.
template <class T>
void spawn_into(const std::shared_ptr<TaskState<T>>& st, const Executor& coroutine_executor,
                Task<T> task) {
  st->set_started();
  boost::asio::co_spawn(
      coroutine_executor, run_task_body<T>(st, std::move(task)),
      boost::asio::bind_cancellation_slot(st->cancellation_slot(),
                                          [st](std::exception_ptr e) { st->finish(std::move(e)); }));
}

// Registers a task with its loop, so that run_blocking can cancel what is left when its main
// task ends.
void register_task(const std::shared_ptr<TaskStateBase>& st);

}  // namespace detail

// A handle on a task started by create_task. Copyable; dropping every handle does not cancel
// the task, which then runs on by itself (an error it ends with is reported on standard error
// unless someone retrieved it).
template <class T = void>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  bool valid() const noexcept { return static_cast<bool>(st_); }
  bool done() const noexcept { return st_ && st_->done(); }
  // Finished by a CancelledError.
  bool cancelled() const noexcept { return st_ && st_->cancelled(); }
  // Requests cancellation; false when the task has finished already.
  bool cancel() { return st_ && st_->request_cancel(); }
  // The exception the finished task ended with (null for success); marks it retrieved.
  std::exception_ptr exception() const {
    if (!st_) return nullptr;
    st_->mark_retrieved();
    return st_->error();
  }
  // Waits for the task: its value, or its exception rethrown (CancelledError when cancelled).
  // Cancelling the waiter cancels the task too, like awaiting the task itself; see shield().
  // The returned operation holds the task's state, not the handle.
  Task<T> result() const {
    if (!st_) throw RuntimeError("result() of an empty task handle");
    return await_result(st_);
  }

  const std::shared_ptr<detail::TaskState<T>>& state() const noexcept { return st_; }

 private:
  static Task<T> await_result(std::shared_ptr<detail::TaskState<T>> st) {
    co_await st->wait(true);
    co_return st->take();
  }

  std::shared_ptr<detail::TaskState<T>> st_;
};

// Starts `task` as a new task on `loop` with a copy of the current context. The task starts on
// the loop's next turn, not inside this call.
template <class T>
TaskHandle<T> create_task(const Executor& loop, Task<T> task) {
  Executor plain = detail::plain_loop(loop);
  auto st = std::make_shared<detail::TaskState<T>>(plain);
  auto env = detail::make_task_env(copy_context(), plain);
  detail::register_task(st);
  boost::asio::post(plain, [st, env = std::move(env), task = std::move(task)]() mutable {
    if (st->cancel_requested()) {
      st->finish(std::make_exception_ptr(CancelledError()));
      return;
    }
    Executor ex = detail::context_executor(env->loop, env);
    detail::spawn_into(st, ex, std::move(task));
  });
  return TaskHandle<T>(std::move(st));
}

// Starts `task` on the current loop (see current_executor()).
template <class T>
TaskHandle<T> create_task(Task<T> task) {
  return create_task(current_executor(), std::move(task));
}

// Fire and forget: create_task without a handle.
inline void co_spawn_detached(const Executor& loop, Task<> task) {
  (void)create_task(loop, std::move(task));
}

// Throws CancelledError (consuming the request) when the current task has been cancelled. For
// code that is about to start raw Asio operations.
Task<> check_cancelled();

// Awaits a raw Asio operation: turns its operation_aborted into CancelledError when the current
// task was cancelled, and checks for cancellation before starting it.
template <class T>
Task<T> translate_cancellation(Task<T> op) {
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  detail::throw_if_cancelled(cs);
  std::exception_ptr error;
  try {
    co_return co_await std::move(op);
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted ||
        cs.cancelled() == boost::asio::cancellation_type::none)
      throw;
  }
  cs.clear();
  throw CancelledError();
}

// Suspends for `seconds` (a turn of the loop when <= 0).
Task<> sleep(double seconds);

// Runs every task concurrently (each as its own task) and returns their results in order. The
// first error cancels the others, waits for them, and is rethrown. Cancelling the caller cancels
// them all.
template <class T>
Task<std::vector<T>> gather(std::vector<Task<T>> tasks);
Task<> gather(std::vector<Task<>> tasks);

// Awaits `task` (in the caller's context) for at most `seconds`: on timeout the inner operation
// is cancelled and awaited, then TimeoutError is raised: "Timed out after 1.5 s", or with `what`
// "Timed out after 1.5 s waiting for <what>".
template <class T>
Task<T> wait_for(Task<T> task, double seconds);
template <class T>
Task<T> wait_for(Task<T> task, double seconds, std::string what);

// Runs `task` as its own task; cancelling the caller stops the wait (CancelledError) but not the
// task.
template <class T>
Task<T> shield(Task<T> task);

// Runs blocking `fn` on a worker thread of the pool for `kind` (host/worker_pool.hpp) with a copy
// of the current context and resumes on the loop with its result or exception. Cancelling the
// caller stops the wait only: `fn` runs on by itself, and the process's exit does not wait for
// it. A loop destroyed while `fn` runs drops the waiting coroutine, as it drops the rest of its
// queued work. `fn` is destroyed on the worker before the caller resumes, while the worker still
// counts as busy: a destructor that waits for work of the pool (an agent's clean-up) gets a thread.
template <class F>
Task<std::invoke_result_t<F&>> to_thread(F fn, Blocking kind = Blocking::user_code);

// Runs `task` to completion on a fresh loop and returns its result. When the calling thread is
// already running a loop, the fresh loop runs on a one-off worker thread, joined before return.
// Tasks the main one leaves behind are cancelled and awaited before the loop closes.
template <class T>
T run_blocking(Task<T> task);

// ---------------------------------------------------------------------------------------------
// Implementation.

namespace detail {

// A coroutine waiting in to_thread for its body. It is known to its loop: a loop destroyed while
// the body still runs (a server destroyed without stop()) destroys the coroutine with the rest of
// its queued work, and the body's end then finds nothing to resume, rather than posting into the
// freed loop.
class ThreadWait {
 public:
  struct List;
  ThreadWait(Resumption r, std::shared_ptr<List> list) noexcept;
  // Registers the coroutine `r` resumes with its loop, on the loop's thread; cancelling it
  // through `slot` resumes it with CancelledError.
  static std::shared_ptr<ThreadWait> start(Resumption r, boost::asio::cancellation_slot slot);
  // Resumes the coroutine through its loop, unless it was resumed or dropped already. Any thread.
  bool wake(std::exception_ptr e = nullptr);

 private:
  friend struct List;
  Resumption resumption_;
  std::shared_ptr<List> list_;
  // In the loop's list until woken or dropped; all three guarded by the list's mutex.
  ThreadWait* prev_ = nullptr;
  ThreadWait* next_ = nullptr;
  bool fired_ = false;
};

// What the two sides of a to_thread call share: the body's outcome, and the caller's wait.
template <class R>
struct ThreadOutcome {
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
  std::exception_ptr error;
  std::shared_ptr<ThreadWait> wait;
};

// Keeps the thread marked as running a loop.
class LoopRunningScope {
 public:
  LoopRunningScope() noexcept;
  ~LoopRunningScope();
  LoopRunningScope(const LoopRunningScope&) = delete;
  LoopRunningScope& operator=(const LoopRunningScope&) = delete;
};

// Waits until `remaining` reaches zero; used by gather.
struct GatherWait {
  std::size_t remaining = 0;
  std::exception_ptr first_error;
  WaitNodePtr node;
  bool caller_cancelled = false;
  std::vector<std::shared_ptr<TaskStateBase>> tasks;
  void child_done(const std::shared_ptr<TaskStateBase>& child);
  void cancel_all();
};

Task<> gather_wait(std::shared_ptr<GatherWait> g);

template <class T>
T run_loop(Task<T> task, Context context);

void run_io_until_done(boost::asio::io_context& io, const std::shared_ptr<TaskStateBase>& main);

}  // namespace detail

template <class T>
Task<std::vector<T>> gather(std::vector<Task<T>> tasks) {
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  detail::throw_if_cancelled(cs);
  Executor loop = detail::plain_loop(co_await boost::asio::this_coro::executor);
  auto g = std::make_shared<detail::GatherWait>();
  std::vector<TaskHandle<T>> handles;
  handles.reserve(tasks.size());
  for (auto& t : tasks) {
    handles.push_back(create_task(loop, std::move(t)));
    g->tasks.push_back(handles.back().state());
  }
  co_await detail::gather_wait(g);
  std::vector<T> out;
  out.reserve(handles.size());
  for (auto& h : handles) out.push_back(h.state()->take());
  co_return out;
}

namespace detail {
std::string timeout_message(double seconds, std::string_view what);
}  // namespace detail

template <class T>
Task<T> wait_for(Task<T> task, double seconds) {
  return wait_for(std::move(task), seconds, std::string());
}

namespace detail {

// Calls `on_expiry` on `loop` once `deadline` passes, unless cancelled or destroyed first.
// `on_expiry` must not throw. The timer stays out of this header: its headers cost every file
// that includes this one about a third of a second.
class Deadline {
 public:
  Deadline(const Executor& loop, std::chrono::steady_clock::time_point deadline,
           std::function<void()> on_expiry);
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline();
  void cancel();

 private:
  struct Timer;
  std::unique_ptr<Timer> timer_;
};

}  // namespace detail

template <class T>
Task<T> wait_for(Task<T> task, double seconds, std::string what) {
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  detail::throw_if_cancelled(cs);
  Executor ex = co_await boost::asio::this_coro::executor;
  auto st = std::make_shared<detail::TaskState<T>>(detail::plain_loop(ex));
  struct Flags {
    bool timed_out = false;
  };
  auto flags = std::make_shared<Flags>();
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds > 0 ? seconds : 0));
  detail::spawn_into(st, ex, std::move(task));
  if (!st->done()) {
    detail::Deadline timer(ex, deadline, [flags, w = std::weak_ptr<detail::TaskState<T>>(st)] {
      if (auto s = w.lock(); s && s->request_cancel()) flags->timed_out = true;
    });
    co_await st->wait(true);
    timer.cancel();
  }
  if (flags->timed_out && st->cancelled()) {
    st->mark_retrieved();
    throw TimeoutError(detail::timeout_message(seconds, what));
  }
  co_return st->take();
}

template <class T>
Task<T> shield(Task<T> task) {
  Executor loop = detail::plain_loop(co_await boost::asio::this_coro::executor);
  TaskHandle<T> h = create_task(loop, std::move(task));
  co_await h.state()->wait(false);
  co_return h.state()->take();
}

template <class F>
Task<std::invoke_result_t<F&>> to_thread(F fn, Blocking kind) {
  using R = std::invoke_result_t<F&>;
  using Outcome = detail::ThreadOutcome<R>;
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  detail::throw_if_cancelled(cs);
  struct Body final : WorkerJob {
    Body(std::shared_ptr<Outcome> o, F f) : outcome(std::move(o)), wait(outcome->wait), fn(std::move(f)) {}
    void run() noexcept override {
      try {
        ctx->run([&] {
          if constexpr (std::is_void_v<R>) {
            (*fn)();
          } else {
            outcome->value.emplace((*fn)());
          }
        });
      } catch (...) {
        outcome->error = std::current_exception();
      }
      // While the worker is still busy: the callable's destructor may wait for work of this pool
      // (an agent's clean-up where the body held the last reference). The caller's frame keeps the
      // outcome; a caller gone already leaves its value to go here too.
      fn.reset();
      ctx.reset();
      outcome.reset();
    }
    // Once the worker waits for its next job: a caller that posts again at once finds it there.
    void done() noexcept override { wait->wake(); }
    std::shared_ptr<Outcome> outcome;
    std::shared_ptr<detail::ThreadWait> wait;
    std::optional<F> fn;
    std::optional<Context> ctx{copy_context()};
  };
  auto outcome = std::make_shared<Outcome>();
  try {
    co_await detail::suspend([&](detail::Resumption r, boost::asio::cancellation_slot slot) {
      outcome->wait = detail::ThreadWait::start(std::move(r), slot);
      try {
        worker_pool(kind).post_job(std::make_unique<Body>(outcome, std::move(fn)));
      } catch (...) {
        outcome->wait->wake(std::current_exception());
      }
    });
  } catch (const CancelledError&) {
    cs.clear();
    throw;
  }
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

namespace detail {

template <class T>
T run_loop(Task<T> task, Context context) {
  boost::asio::io_context io;
  Executor loop = io.get_executor();
  auto st = std::make_shared<TaskState<T>>(loop);
  auto env = make_task_env(std::move(context), loop);
  boost::asio::post(loop, [st, env, task = std::move(task)]() mutable {
    Executor ex = context_executor(env->loop, env);
    spawn_into(st, ex, std::move(task));
  });
  run_io_until_done(io, st);
  return st->take();
}

}  // namespace detail

template <class T>
T run_blocking(Task<T> task) {
  Context context = copy_context();
  if (!in_running_loop()) return detail::run_loop(std::move(task), std::move(context));
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  std::exception_ptr error;
  // The caller waits for the worker: when the caller holds a pool's worker, so does it.
  const bool holds = detail::holds_worker();
  std::thread worker = start_thread(ThreadRole::blocking, [&] {
    detail::HoldsWorkerScope holding(holds);
    try {
      if constexpr (std::is_void_v<T>) {
        detail::run_loop(std::move(task), std::move(context));
        result.emplace(true);
      } else {
        result.emplace(detail::run_loop(std::move(task), std::move(context)));
      }
    } catch (...) {
      error = std::current_exception();
    }
  });
  worker.join();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace host
