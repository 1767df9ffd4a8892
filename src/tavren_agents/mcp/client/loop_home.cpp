#include "tavren_agents/mcp/client/loop_home.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <mutex>
#include <vector>

namespace tavren_agents::mcp::client {

namespace {

// Lives as long as its event loop: the loop's context destroys its services when it goes.
class LoopLifetime : public boost::asio::execution_context::service {
 public:
  using key_type = LoopLifetime;
  static inline boost::asio::execution_context::id id;

  explicit LoopLifetime(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), token(std::make_shared<char>()) {}

  // The loop is shutting down and its services still exist: what holds objects bound to the loop
  // lets go of them now.
  void shutdown() override {
    std::vector<std::function<void()>> callbacks;
    {
      const std::lock_guard lock(mutex_);
      callbacks.swap(at_shutdown_);
    }
    for (auto& callback : callbacks) callback();
  }

  void at_shutdown(std::function<void()> callback) {
    const std::lock_guard lock(mutex_);
    at_shutdown_.push_back(std::move(callback));
  }

  const std::shared_ptr<char> token;

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> at_shutdown_;
};

boost::asio::execution_context& context_of(const host::Executor& loop) {
  return boost::asio::query(loop, boost::asio::execution::context);
}

LoopLifetime& service_of(const host::Executor& loop) { return boost::asio::use_service<LoopLifetime>(context_of(loop)); }

}  // namespace

std::weak_ptr<const void> loop_lifetime(const host::Executor& loop) { return service_of(loop).token; }

void at_loop_shutdown(const host::Executor& loop, std::function<void()> callback) {
  service_of(loop).at_shutdown(std::move(callback));
}

bool same_loop(const host::Executor& a, const host::Executor& b) { return &context_of(a) == &context_of(b); }

bool loop_stopped(const host::Executor& loop) {
  // The loops here are io_contexts, held with or without outstanding work.
  using Untracked = boost::asio::io_context::basic_executor_type<std::allocator<void>, 0>;
  using Tracked = boost::asio::io_context::basic_executor_type<std::allocator<void>, 4>;
  if (const auto* plain = loop.target<Untracked>()) return plain->context().stopped();
  if (const auto* tracked = loop.target<Tracked>()) return tracked->context().stopped();
  return false;
}

}  // namespace tavren_agents::mcp::client
