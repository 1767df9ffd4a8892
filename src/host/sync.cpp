#include "host/sync.hpp"

namespace host {

namespace {

// Suspends until `node` is woken; the waiter's cancellation wakes it with CancelledError.
template <class Register>
Task<> wait_on_node(Register register_node) {
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  try {
    co_await detail::suspend([&](detail::Resumption r, boost::asio::cancellation_slot slot) {
      auto node = std::make_shared<detail::WaitNode>(std::move(r));
      if (slot.is_connected()) {
        slot.assign([w = std::weak_ptr<detail::WaitNode>(node)](boost::asio::cancellation_type) {
          if (auto n = w.lock()) n->wake(std::make_exception_ptr(CancelledError()));
        });
      }
      register_node(std::move(node));
    });
  } catch (const CancelledError&) {
    cs.clear();
    throw;
  }
}

}  // namespace

AsyncLock::~AsyncLock() = default;

void AsyncLock::drop_cancelled_waiters() noexcept {
  while (!waiters_.empty() && !waiters_.front()->pending()) waiters_.pop_front();
}

bool AsyncLock::locked() const noexcept {
  const std::lock_guard guard(mutex_);
  return locked_;
}

Task<> AsyncLock::lock() {
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  detail::throw_if_cancelled(cs);
  if (try_lock()) co_return;
  // unlock() hands the lock over by waking the node: once woken normally, the lock is ours. The
  // lock may have come free since try_lock(), so registering checks again under the mutex.
  co_await wait_on_node([this](detail::WaitNodePtr node) {
    std::unique_lock guard(mutex_);
    drop_cancelled_waiters();
    if (!locked_ && waiters_.empty()) {
      locked_ = true;
      guard.unlock();
      if (!node->wake()) unlock();  // cancelled meanwhile: pass the lock on
      return;
    }
    waiters_.push_back(std::move(node));
  });
}

Task<AsyncLock::Guard> AsyncLock::scoped_lock() {
  co_await lock();
  co_return Guard(this);
}

bool AsyncLock::try_lock() noexcept {
  const std::lock_guard guard(mutex_);
  drop_cancelled_waiters();
  if (locked_ || !waiters_.empty()) return false;
  locked_ = true;
  return true;
}

void AsyncLock::unlock() noexcept {
  const std::lock_guard guard(mutex_);
  while (!waiters_.empty()) {
    detail::WaitNodePtr next = std::move(waiters_.front());
    waiters_.pop_front();
    if (next->wake()) return;  // still locked, now by `next`
  }
  locked_ = false;
}

AsyncEvent::~AsyncEvent() = default;

void AsyncEvent::set() {
  std::vector<detail::WaitNodePtr> waiters;
  {
    const std::lock_guard guard(mutex_);
    set_ = true;
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w->wake();
}

void AsyncEvent::clear() noexcept {
  const std::lock_guard guard(mutex_);
  set_ = false;
}

bool AsyncEvent::is_set() const noexcept {
  const std::lock_guard guard(mutex_);
  return set_;
}

Task<> AsyncEvent::wait() {
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  detail::throw_if_cancelled(cs);
  if (is_set()) co_return;
  co_await wait_on_node([this](detail::WaitNodePtr node) {
    std::unique_lock guard(mutex_);
    if (set_) {
      // Set since the check above.
      guard.unlock();
      node->wake();
      return;
    }
    std::erase_if(waiters_, [](const detail::WaitNodePtr& n) { return !n->pending(); });
    waiters_.push_back(std::move(node));
  });
}

Task<> run_on(Executor loop, Task<> task) {
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  detail::throw_if_cancelled(cs);
  const Executor target = detail::plain_loop(loop);
  TaskHandle<> handle = create_task(target, std::move(task));
  if (detail::plain_loop(co_await boost::asio::this_coro::executor) == target) {
    co_await handle.result();
    co_return;
  }
  // The task's state belongs to its loop: it is asked to cancel and watched from there.
  std::shared_ptr<detail::TaskState<void>> st = handle.state();
  co_await detail::suspend([&](detail::Resumption r, boost::asio::cancellation_slot slot) {
    auto node = std::make_shared<detail::WaitNode>(std::move(r));
    if (slot.is_connected()) {
      slot.assign([st, target](boost::asio::cancellation_type) {
        boost::asio::post(target, [st] { st->request_cancel(); });
      });
    }
    boost::asio::post(target, [st, node] { st->on_done([node] { node->wake(); }); });
  });
  try {
    st->take();
  } catch (const CancelledError&) {
    cs.clear();
    throw;
  }
}

}  // namespace host
