#include "host/generator.hpp"

#include <boost/asio/post.hpp>

#include <typeinfo>

namespace host::detail {

namespace {

Task<> run_generator_body(std::shared_ptr<GeneratorCore> core, Task<> body) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  // Runs when the frame goes away without the body having ended (its loop shut down).
  struct Abandoned {
    GeneratorCore* core;
    bool armed = true;
    ~Abandoned() {
      if (armed) core->body_destroyed();
    }
  } abandoned{core.get()};
  std::exception_ptr error;
  try {
    co_await std::move(body);
  } catch (...) {
    error = std::current_exception();
  }
  abandoned.armed = false;
  core->body_finished(std::move(error));
}

bool is_generator_exit(const std::exception_ptr& e) {
  if (!e) return false;
#if defined(__GLIBCXX__) && defined(__GXX_RTTI)
  // A closed body mostly ends with GeneratorExit itself: known by its type, without a rethrow.
  if (const std::type_info* type = e.__cxa_exception_type(); type && *type == typeid(GeneratorExit)) return true;
#endif
  try {
    std::rethrow_exception(e);
  } catch (const GeneratorExit&) {
    return true;
  } catch (...) {
    return false;
  }
}

boost::asio::execution_context* context_of(const Executor& ex) {
  return &boost::asio::query(ex, boost::asio::execution::context);
}

}  // namespace

GeneratorCore::~GeneratorCore() = default;

void GeneratorCore::capture_creator() {
  if (TaskEnv* env = current_state().env) creator_env_ = env->shared_from_this();
}

void GeneratorCore::set_body(std::shared_ptr<void> owner, Task<> body) {
  body_owner_ = std::move(owner);
  unstarted_.emplace(std::move(body));
}

void GeneratorCore::consumer_next(Resumption r, boost::asio::cancellation_slot slot) {
  consumer_ = std::move(r);
  watch_consumer_cancellation(slot);
  if (phase_ == Phase::fresh) {
    start_pending_ = true;
  } else {
    body_pending_ = true;
  }
  phase_ = Phase::running;
  drive();
}

void GeneratorCore::consumer_close(Resumption r, boost::asio::cancellation_slot slot) {
  consumer_ = std::move(r);
  watch_consumer_cancellation(slot);
  closing_ = true;
  to_body_ = std::make_exception_ptr(GeneratorExit());
  body_pending_ = true;
  phase_ = Phase::running;
  drive();
}

void GeneratorCore::watch_consumer_cancellation(boost::asio::cancellation_slot slot) {
  if (!slot.is_connected()) return;
  slot.assign([w = weak_from_this()](boost::asio::cancellation_type) {
    if (auto core = w.lock()) core->consumer_cancelled();
  });
}

void GeneratorCore::consumer_cancelled() {
  if (!consumer_ || phase_ != Phase::running) return;
  cancel_forwarded_ = true;
  body_signal_->emit(boost::asio::cancellation_type::terminal);
}

void GeneratorCore::drop() {
  switch (phase_) {
    case Phase::fresh:
      finish_unstarted();
      break;
    case Phase::suspended: {
      // The clean-up runs on the loop, not inside whatever code is dropping the handle.
      closing_ = true;
      phase_ = Phase::running;
      discard_item();
      Resumption body = std::move(body_);
      body.resume_later(std::make_exception_ptr(GeneratorExit()));
      break;
    }
    case Phase::running:
    case Phase::finished:
      break;
  }
}

void GeneratorCore::finish_unstarted() {
  phase_ = Phase::finished;
  unstarted_.reset();
  body_owner_.reset();
}

void GeneratorCore::body_yield(Resumption r) {
  body_ = std::move(r);
  phase_ = Phase::suspended;
  if (closing_) {
    // Yielding after GeneratorExit: the body will not end by itself, so it is ended here.
    discard_item();
    phase_ = Phase::finished;
    Resumption abandoned = std::move(body_);
    if (consumer_) {
      to_consumer_ = std::make_exception_ptr(RuntimeError("async generator ignored GeneratorExit"));
      consumer_pending_ = true;
    }
    abandoned.completion.reset();
  } else if (consumer_) {
    consumer_pending_ = true;
  }
  drive();
}

void GeneratorCore::body_finished(std::exception_ptr error) {
  phase_ = Phase::finished;
  if (is_generator_exit(error) && closing_) error = nullptr;
  if (consumer_) {
    to_consumer_ = std::move(error);
    consumer_pending_ = true;
    drive();
  }
}

void GeneratorCore::body_destroyed() {
  phase_ = Phase::finished;
  // Letting go of a waiting consumer frees its frames too; nothing is resumed any more.
  Resumption consumer = std::move(consumer_);
  Resumption body = std::move(body_);
}

void GeneratorCore::start_body() {
  Executor ex;
  if (creator_env_) {
    ex = context_executor(creator_env_->loop, creator_env_);
  } else {
    ex = consumer_.executor;
  }
  Task<> body = std::move(*unstarted_);
  unstarted_.reset();
  // The completion handler runs inside the body's Asio task, which still reaches the slot after
  // it; so the signal is let go of from the loop's queue, once that task is over.
  auto on_done = [ex, signal = body_signal_](std::exception_ptr) mutable {
    boost::asio::post(ex, [signal = std::move(signal)] {});
  };
  boost::asio::co_spawn(ex, run_generator_body(shared_from_this(), std::move(body)),
                        boost::asio::bind_cancellation_slot(body_signal_->slot(), std::move(on_done)));
}

void GeneratorCore::resume(Resumption& r, std::exception_ptr e) {
  Resumption target = std::move(r);
  // Straight hand-off when the target lives on the loop this code runs on; else via its queue.
  TaskEnv* env = current_state().env;
  if (!env || context_of(env->loop) == context_of(target.executor)) {
    target.resume_now(std::move(e));
  } else {
    target.resume_later(std::move(e));
  }
}

// Runs the pending hand-offs one after the other. Whichever side needs the other resumed while a
// drive() is already active lower on the stack just marks it pending and returns, so the two
// coroutines take turns in this loop instead of nesting ever deeper.
void GeneratorCore::drive() {
  if (driving_) return;
  auto keep = shared_from_this();
  driving_ = true;
  for (;;) {
    if (start_pending_) {
      start_pending_ = false;
      start_body();
    } else if (body_pending_) {
      body_pending_ = false;
      resume(body_, std::exchange(to_body_, nullptr));
    } else if (consumer_pending_) {
      consumer_pending_ = false;
      resume(consumer_, std::exchange(to_consumer_, nullptr));
    } else {
      break;
    }
  }
  driving_ = false;
}

}  // namespace host::detail
