#include "tavren_agents/mcp/client/sessions_loop.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "host/loop_tasks.hpp"
#include "host/task.hpp"
#include "host/threads.hpp"
#include "net/connection_pool.hpp"
#include "platform/mcp/session_end.hpp"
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

// How long an exit waits for the sessions still open before it says what it waits for.
constexpr double kExitMomentSeconds = 1.0;

// Set by whoever waits: a done flag and its wake-up.
struct SessionsLoopSignal {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;

  void finish() {
    {
      const std::lock_guard lock(mutex);
      done = true;
    }
    changed.notify_all();
  }
  // False when `seconds` (negative: no bound) passed first.
  bool wait(double seconds) {
    std::unique_lock lock(mutex);
    if (seconds < 0) {
      changed.wait(lock, [this] { return done; });
      return true;
    }
    return changed.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return done; });
  }
};

class SessionsLoop {
 public:
  SessionsLoop()
      : guard_(boost::asio::make_work_guard(io_)), thread_(host::start_thread(host::ThreadRole::mcp_sessions, [this] {
          host::detail::LoopRunningScope running;
          serve();
        })) {
    net::ConnectionPool::of(io_.get_executor()).set_limits(sessions_pool_limits());
    thread_.detach();
  }
  SessionsLoop(const SessionsLoop&) = delete;
  SessionsLoop& operator=(const SessionsLoop&) = delete;

  host::Executor executor() { return io_.get_executor(); }
  bool runs_here() { return io_.get_executor().running_in_this_thread(); }
  bool exiting() const noexcept { return exiting_.load(); }

  // At the process's exit: what still runs there (sessions nobody closed) is cancelled, so that
  // their clean-up (stopping stdio servers among it) runs, and waited for until the loop has
  // nothing left to do, within the bound. Called on the loop's own thread (a tool that ends the
  // process) there is nothing that could wait for it.
  void clean_up_at_exit() noexcept {
    if (exiting_.exchange(true) || runs_here()) return;
    try {
      boost::asio::post(io_, [this] {
        host::detail::cancel_loop_tasks(io_);
        // The DELETEs kept for servers back up may have been on their way in a task just
        // cancelled: sent now, each within its bound, they end their sessions at the server.
        host::co_spawn_detached(io_.get_executor(), ::mcp::end_sessions_of_servers_back());
        guard_.reset();
      });
      // An exit that waits longer than a moment (a server that took a DELETE and does not answer
      // it) says once what it waits for, rather than hang there with nothing said: on the loop's
      // thread, as the exiting thread's own state may be gone by now.
      if (!drained_.wait(kExitMomentSeconds)) {
        boost::asio::post(io_, [] { ::mcp::say_session_ends_on_their_way(); });
        (void)drained_.wait(EXIT_CLEANUP_SECONDS - kExitMomentSeconds);
      }
    } catch (...) {
      // Nothing to report to at the exit; the process ends all the same.
    }
  }

 private:
  void serve() {
    // Only the exit's clean-up takes the loop's guard away: it runs out of work once what it
    // cancelled has ended.
    io_.run();
    drained_.finish();
    // Clients whose owners end after the exit began (statics made before the loop) still close
    // through it.
    io_.restart();
    auto guard = boost::asio::make_work_guard(io_);
    io_.run();
  }

  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::atomic<bool> exiting_{false};
  SessionsLoopSignal drained_;
  std::thread thread_;
};

SessionsLoop& the_loop() {
  // Never destroyed (see the header). The exit's clean-up is registered once the loop exists, so
  // it runs before the destructors of the statics made before it, whose clients it may close.
  static SessionsLoop* const loop = [] {
    (void)utils::LoggerManager::instance();  // the loggers the sessions write to
    auto* made = new SessionsLoop();
    std::atexit([] { the_loop().clean_up_at_exit(); });
    return made;
  }();
  return *loop;
}

host::Task<void> run_then_finish(std::function<host::Task<void>()> make, std::shared_ptr<SessionsLoopSignal> completion) {
  struct Finish {
    SessionsLoopSignal& completion;
    ~Finish() { completion.finish(); }
  } finish{*completion};
  co_await make();
}

}  // namespace

host::Executor sessions_loop() { return the_loop().executor(); }

bool on_sessions_loop() { return the_loop().runs_here(); }

bool sessions_loop_exiting() { return the_loop().exiting(); }

void let_go_on_sessions_loop(std::shared_ptr<const void> held) noexcept {
  if (!held) return;
  SessionsLoop& loop = the_loop();
  if (loop.runs_here()) return;
  try {
    boost::asio::post(loop.executor(), [held = std::move(held)]() mutable { held.reset(); });
  } catch (...) {
    // Nothing could be queued: `held` goes here after all.
  }
}

bool run_on_sessions_loop_and_wait(std::function<host::Task<void>()> make) noexcept {
  try {
    SessionsLoop& loop = the_loop();
    auto completion = std::make_shared<SessionsLoopSignal>();
    // Posted as a plain function and started there: the task takes the sessions loop's context,
    // none of the calling thread's.
    boost::asio::post(loop.executor(), [make = std::move(make), completion]() mutable {
      host::co_spawn_detached(sessions_loop(), run_then_finish(std::move(make), completion));
    });
    if (loop.runs_here()) return false;
    return completion->wait(loop.exiting() ? EXIT_CLEANUP_SECONDS : -1);
  } catch (...) {
    return false;
  }
}

}  // namespace tavren_agents::mcp::client
