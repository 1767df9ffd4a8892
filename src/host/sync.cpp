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

Task<> AsyncLock::lock() {
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  detail::throw_if_cancelled(cs);
  drop_cancelled_waiters();
  if (!locked_ && waiters_.empty()) {
    locked_ = true;
    co_return;
  }
  // unlock() hands the lock over by waking the node: once woken normally, the lock is ours.
  co_await wait_on_node([this](detail::WaitNodePtr node) { waiters_.push_back(std::move(node)); });
}

Task<AsyncLock::Guard> AsyncLock::scoped_lock() {
  co_await lock();
  co_return Guard(this);
}

bool AsyncLock::try_lock() noexcept {
  drop_cancelled_waiters();
  if (locked_ || !waiters_.empty()) return false;
  locked_ = true;
  return true;
}

void AsyncLock::unlock() noexcept {
  while (!waiters_.empty()) {
    detail::WaitNodePtr next = std::move(waiters_.front());
    waiters_.pop_front();
    if (next->wake()) return;  // still locked, now by `next`
  }
  locked_ = false;
}

AsyncEvent::~AsyncEvent() = default;

void AsyncEvent::set() {
  set_ = true;
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& w : waiters) w->wake();
}

Task<> AsyncEvent::wait() {
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  detail::throw_if_cancelled(cs);
  if (set_) co_return;
  co_await wait_on_node([this](detail::WaitNodePtr node) {
    std::erase_if(waiters_, [](const detail::WaitNodePtr& n) { return !n->pending(); });
    waiters_.push_back(std::move(node));
  });
}

}  // namespace host
