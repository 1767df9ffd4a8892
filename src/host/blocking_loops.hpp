// The event loops a blocking client runs its calls on, kept from one call to the next.
//
// What a loop holds outlives a call made on it: net::HttpClient draws its keep-alive connections
// from the pool of the loop it runs on, so a blocking call that made a fresh loop each time
// (run_blocking) would open a new connection, and over https do a full handshake, on every call. A client that owns a
// BlockingLoops runs each call on one of its own loops instead: the call borrows an idle loop (or
// makes one), runs it on the calling thread until the call's task is done, and hands it back with
// its pool and the connections left in it.
//
//   host::BlockingLoops loops;
//   net::Response r = loops.run(net::HttpClient().get(url));   // the next run reuses the connection
//
// Otherwise a run behaves as host::run_blocking: the task sees a copy of the caller's context,
// tasks it leaves behind are cancelled and awaited before the run returns, and a caller that is
// itself running a loop has the borrowed loop run on a one-off worker thread, joined before
// return, so that the caller's loop is blocked, never re-entered. A run made from inside another
// run of the same object borrows a second loop, so nothing waits on itself.
//
// No thread is started and nothing runs between calls: idle connections keep no process alive.
// A connection left idle for longer than the pool's idle time-out is closed by the next call on
// its loop; destroying the object closes every connection of its loops.
//
// Thread-safety: run() may be called from several threads at once; each concurrent call runs on a
// loop of its own (at most `max_idle` loops are kept between calls, the rest are closed when their
// call ends). The object must outlive every run().
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "host/task.hpp"

namespace host {

class BlockingLoops {
 public:
  explicit BlockingLoops(std::size_t max_idle = 4) : max_idle_(max_idle) {}
  BlockingLoops(const BlockingLoops&) = delete;
  BlockingLoops& operator=(const BlockingLoops&) = delete;
  ~BlockingLoops();

  // Runs `task` to completion on one of the kept loops and returns its result (or throws its
  // exception).
  template <class T>
  T run(Task<T> task);

  // Loops waiting for the next call.
  std::size_t idle_loops() const;

  // The loops of blocking calls whose objects keep none of their own, shared by the whole
  // process. Never destroyed: a destructor run at exit could come after the clean-up of the
  // libraries the connections use (TLS); what they hold ends with the process.
  static BlockingLoops& for_process();

 private:
  using Loop = std::unique_ptr<boost::asio::io_context>;

  // A loop out of the idle list for the length of one call. It goes back only when the call ran
  // to its end: a loop stopped with work still queued is closed instead.
  class Lease {
   public:
    explicit Lease(BlockingLoops& owner) : owner_(owner), loop_(owner.take()) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (finished_) owner_.give_back(std::move(loop_));
    }
    boost::asio::io_context& io() { return *loop_; }
    void finished() { finished_ = true; }

   private:
    BlockingLoops& owner_;
    Loop loop_;
    bool finished_ = false;
  };

  Loop take();
  void give_back(Loop loop);
  // Runs `io` until `main` is done, on this thread or, when this thread already runs a loop, on a
  // one-off worker thread.
  static void run_until_done(boost::asio::io_context& io, const std::shared_ptr<detail::TaskStateBase>& main);

  std::size_t max_idle_;
  mutable std::mutex mutex_;
  std::vector<Loop> idle_;
};

template <class T>
T BlockingLoops::run(Task<T> task) {
  Lease lease(*this);
  Executor loop = lease.io().get_executor();
  auto state = std::make_shared<detail::TaskState<T>>(loop);
  auto env = detail::make_task_env(copy_context(), loop);
  boost::asio::post(loop, [state, env, task = std::move(task)]() mutable {
    detail::spawn_into(state, Executor(ContextExecutor(env->loop, env)), std::move(task));
  });
  run_until_done(lease.io(), state);
  lease.finished();
  return state->take();
}

}  // namespace host
