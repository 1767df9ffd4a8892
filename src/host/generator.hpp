// Asynchronous generators: lazy, pull-based streams.
//
//   host::AsyncGenerator<int> count(int n) {
//     return host::make_generator<int>([n](host::Yield<int> yield) -> host::Task<> {
//       for (int i = 0; i < n; ++i) co_await yield(i);
//     });
//   }
//   auto gen = count(3);
//   while (auto v = co_await gen.next()) use(*v);
//
// The body starts at the first next(), runs to its next `co_await yield(v)` and waits there until
// the following next(); nothing is read ahead. next() returns std::nullopt at the end and rethrows
// the body's exception. close() — and dropping a generator whose body is suspended — throws
// GeneratorExit out of that `co_await yield(...)`, so the body's RAII and catch-and-rethrow blocks
// run; after a drop that clean-up runs on the loop a moment later. Cancelling the consumer while it
// waits in next() cancels the body. The body runs in the context of the task that created the
// generator. Items pass from body to consumer without a trip through the loop's queue.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host/sync.hpp"
#include "host/task.hpp"

namespace host {

template <class T>
class AsyncGenerator;
template <class T>
class Yield;

namespace detail {

// The untyped part of a generator: who is suspended where, and the hand-off between them.
class GeneratorCore : public std::enable_shared_from_this<GeneratorCore> {
 public:
  enum class Phase : unsigned char { fresh, running, suspended, finished };

  GeneratorCore() = default;
  GeneratorCore(const GeneratorCore&) = delete;
  GeneratorCore& operator=(const GeneratorCore&) = delete;
  virtual ~GeneratorCore();

  Phase phase() const noexcept { return phase_; }

  // Records the creating task's environment: the body will run there.
  void capture_creator();
  void set_body(std::shared_ptr<void> owner, Task<> body);

  // Consumer side: called once the consumer is suspended in next() / close().
  void consumer_next(Resumption r, boost::asio::cancellation_slot slot);
  void consumer_close(Resumption r, boost::asio::cancellation_slot slot);
  // True (once) when the consumer's cancellation was passed on to the body.
  bool take_cancel_forwarded() noexcept { return std::exchange(cancel_forwarded_, false); }
  // The consumer handle is gone.
  void drop();
  // Ends a generator that never started.
  void finish_unstarted();

  // Body side.
  void body_yield(Resumption r);
  void body_finished(std::exception_ptr error);
  void body_destroyed();

 protected:
  virtual void discard_item() noexcept = 0;

 private:
  void start_body();
  void drive();
  void resume(Resumption& r, std::exception_ptr e);
  void watch_consumer_cancellation(boost::asio::cancellation_slot slot);
  void consumer_cancelled();

  std::shared_ptr<void> body_owner_;  // the body's callable (captures); outlives its frame
  std::optional<Task<>> unstarted_;
  std::shared_ptr<TaskEnv> creator_env_;
  // Held apart from the core: Asio keeps using the slot until the body's task has finished
  // unwinding, after the body's frame (which may hold the core's last reference) is gone.
  std::shared_ptr<boost::asio::cancellation_signal> body_signal_ =
      std::make_shared<boost::asio::cancellation_signal>();
  Resumption consumer_;
  Resumption body_;
  std::exception_ptr to_consumer_;
  std::exception_ptr to_body_;
  Phase phase_ = Phase::fresh;
  bool closing_ = false;
  bool driving_ = false;
  bool start_pending_ = false;
  bool body_pending_ = false;
  bool consumer_pending_ = false;
  bool cancel_forwarded_ = false;
};

template <class T>
class GeneratorState final : public GeneratorCore {
 public:
  std::optional<T> item;

 private:
  void discard_item() noexcept override { item.reset(); }
};

}  // namespace detail

// The body's way to hand out an item: `co_await yield(value)`. Valid only inside the body.
template <class T>
class Yield {
 public:
  explicit Yield(detail::GeneratorState<T>* state) noexcept : state_(state) {}

  // Hands `value` to the consumer and waits for the next next(). Throws GeneratorExit when the
  // generator is closed or dropped meanwhile, CancelledError when the consumer is cancelled.
  auto operator()(T value) const {
    return detail::suspend(
        [state = state_, v = std::move(value)](detail::Resumption r,
                                               boost::asio::cancellation_slot) mutable {
          state->item.emplace(std::move(v));
          state->body_yield(std::move(r));
        });
  }

  // Yields every item of `source` in turn.
  Task<> from(AsyncGenerator<T> source) const { return yield_all(*this, std::move(source)); }

 private:
  static Task<> yield_all(Yield self, AsyncGenerator<T> source) {
    while (auto item = co_await source.next()) co_await self(std::move(*item));
  }

  detail::GeneratorState<T>* state_;
};

// A lazy asynchronous stream of T. Move-only; see the top of this file.
template <class T>
class AsyncGenerator {
 public:
  using value_type = T;

  // An empty generator: next() returns std::nullopt.
  AsyncGenerator() = default;
  explicit AsyncGenerator(std::shared_ptr<detail::GeneratorState<T>> state) noexcept
      : state_(std::move(state)) {}
  AsyncGenerator(AsyncGenerator&& other) noexcept = default;
  AsyncGenerator& operator=(AsyncGenerator&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  AsyncGenerator(const AsyncGenerator&) = delete;
  AsyncGenerator& operator=(const AsyncGenerator&) = delete;
  ~AsyncGenerator() { release(); }

  // The next item, or std::nullopt once the body has returned; rethrows the body's exception
  // (once; after it the generator is finished). close() throws GeneratorExit into a suspended
  // body and waits for it to end; it rethrows an exception other than GeneratorExit that the body
  // raises meanwhile, and raises RuntimeError when the body yields instead of ending.
  // The returned operations hold the generator's state, not the handle.
  Task<std::optional<T>> next() { return next_of(state_); }
  Task<> close() { return close_of(state_); }

  // False for a default-constructed or moved-from generator.
  bool valid() const noexcept { return static_cast<bool>(state_); }
  // True once the body has ended (or was never there).
  bool finished() const noexcept {
    return !state_ || state_->phase() == detail::GeneratorCore::Phase::finished;
  }

 private:
  using State = std::shared_ptr<detail::GeneratorState<T>>;

  static Task<std::optional<T>> next_of(State state) {
    if (!state) co_return std::nullopt;
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    detail::throw_if_cancelled(cs);
    using Phase = detail::GeneratorCore::Phase;
    if (state->phase() == Phase::finished) co_return std::nullopt;
    if (state->phase() == Phase::running)
      throw RuntimeError("anext(): asynchronous generator is already running");
    try {
      co_await detail::suspend([&state](detail::Resumption r, boost::asio::cancellation_slot slot) {
        state->consumer_next(std::move(r), slot);
      });
    } catch (...) {
      if (state->take_cancel_forwarded()) cs.clear();
      throw;
    }
    if (state->take_cancel_forwarded()) cs.clear();
    std::optional<T> out = std::move(state->item);
    state->item.reset();
    co_return out;
  }

  static Task<> close_of(State state) {
    if (!state) co_return;
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    detail::throw_if_cancelled(cs);
    using Phase = detail::GeneratorCore::Phase;
    switch (state->phase()) {
      case Phase::fresh:
        state->finish_unstarted();
        co_return;
      case Phase::finished:
        co_return;
      case Phase::running:
        throw RuntimeError("aclose(): asynchronous generator is already running");
      case Phase::suspended:
        break;
    }
    try {
      co_await detail::suspend([&state](detail::Resumption r, boost::asio::cancellation_slot slot) {
        state->consumer_close(std::move(r), slot);
      });
    } catch (...) {
      if (state->take_cancel_forwarded()) cs.clear();
      throw;
    }
    if (state->take_cancel_forwarded()) cs.clear();
  }

  void release() noexcept {
    if (auto s = std::move(state_)) s->drop();
  }

  State state_;
};

// Builds a generator from `body`, a callable taking Yield<T> and returning Task<>. The callable
// is kept alive for as long as the body runs, so a coroutine lambda may use its captures.
template <class T, class F>
AsyncGenerator<T> make_generator(F body) {
  auto state = std::make_shared<detail::GeneratorState<T>>();
  auto owner = std::make_shared<F>(std::move(body));
  Task<> task = (*owner)(Yield<T>(state.get()));
  state->set_body(std::move(owner), std::move(task));
  state->capture_creator();
  return AsyncGenerator<T>(std::move(state));
}

// Yields the handles in the order their tasks finish (each handle is done when yielded).
template <class T>
AsyncGenerator<TaskHandle<T>> as_completed(std::vector<TaskHandle<T>> handles) {
  return make_generator<TaskHandle<T>>(
      [handles = std::move(handles)](Yield<TaskHandle<T>> yield) -> Task<> {
        struct Finished {
          std::deque<std::size_t> order;
          AsyncEvent ready;
        };
        auto finished = std::make_shared<Finished>();
        for (std::size_t i = 0; i < handles.size(); ++i) {
          handles[i].state()->on_done([w = std::weak_ptr<Finished>(finished), i] {
            if (auto f = w.lock()) {
              f->order.push_back(i);
              f->ready.set();
            }
          });
        }
        for (std::size_t n = 0; n < handles.size(); ++n) {
          while (finished->order.empty()) {
            finished->ready.clear();
            co_await finished->ready.wait();
          }
          std::size_t i = finished->order.front();
          finished->order.pop_front();
          co_await yield(handles[i]);
        }
      });
}

}  // namespace host
