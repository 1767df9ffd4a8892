#include "tavren_agents/mcp/client/sessions_loop.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <thread>

#include "host/loop_tasks.hpp"
#include "net/connection_pool.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::mcp::client {

namespace {

// The one pool of this loop carries the MCP HTTP calls of the whole process, from the runs of
// every io thread (the sessions' own event streams stay out of its count): it allows what their
// loops allowed between them when each kept a pool of its own.
net::PoolLimits sessions_pool_limits() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  net::PoolLimits limits;
  limits.max_per_origin *= cores;
  limits.max_total *= cores;
  return limits;
}

class SessionsLoop {
 public:
  SessionsLoop()
      : guard_(boost::asio::make_work_guard(io_)), thread_([this] {
          host::detail::LoopRunningScope running;
          io_.run();
        }) {
    net::ConnectionPool::of(io_.get_executor()).set_limits(sessions_pool_limits());
  }
  SessionsLoop(const SessionsLoop&) = delete;
  SessionsLoop& operator=(const SessionsLoop&) = delete;
  // At the end of the process: what still runs there (sessions nobody cleaned up) is cancelled,
  // so that their clean-up (stopping stdio servers among it) runs before the loop goes.
  ~SessionsLoop() {
    boost::asio::post(io_, [this] { host::detail::cancel_loop_tasks(io_); });
    guard_.reset();
    thread_.join();
  }

  host::Executor executor() { return io_.get_executor(); }
  bool runs_here() { return io_.get_executor().running_in_this_thread(); }

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

SessionsLoop& the_loop() {
  // The loggers the sessions write to while the loop ends must outlive it: made first, they are
  // destroyed after it.
  static bool loggers_first = (utils::LoggerManager::instance(), true);
  (void)loggers_first;
  static SessionsLoop loop;
  return loop;
}

}  // namespace

host::Executor sessions_loop() { return the_loop().executor(); }

bool on_sessions_loop() { return the_loop().runs_here(); }

}  // namespace tavren_agents::mcp::client
