// Blocking calls on kept loops reuse connections, as a peer on a thread of its own sees them.
#include "host/blocking_loops.hpp"

#include <gtest/gtest.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <chrono>
#include <thread>

#include "host/errors.hpp"
#include "net/connection_pool.hpp"
#include "net/http_client.hpp"
#include "net/testing/self_signed_cert.hpp"
#include "net/testing/threaded_peer.hpp"
#include "net/testing/http_test_helpers.hpp"

namespace net {
namespace {

using testing::get_body;
using testing::kOk;

// A keep-alive peer on a thread of its own.
class PeerThread : public testing::ThreadedPeer {
 public:
  explicit PeerThread(std::shared_ptr<boost::asio::ssl::context> tls = nullptr)
      : ThreadedPeer({.steps = {{kOk}}, .close = true, .requests_per_connection = 1000}, std::move(tls)) {}
};

TEST(BlockingLoops, SequentialCallsShareOneConnectionOverHttpAndHttps) {
  const testing::SelfSignedCert cert;
  for (const bool tls : {false, true}) {
    PeerThread peer(tls ? testing::server_tls_context(cert.cert_file(), cert.key_file()) : nullptr);
    {
      host::BlockingLoops loops;
      for (int i = 0; i < 5; ++i) EXPECT_EQ(loops.run(get_body(peer.url(), cert.cert_file())), "ok");
      EXPECT_EQ(peer.connections(), 1) << (tls ? "https" : "http");
      EXPECT_EQ(loops.idle_loops(), 1u);
    }
    // The kept connection went with its loop (a peer sees the end of a plain connection only).
    if (tls) continue;
    for (int i = 0; i < 200 && !peer.saw_client_close(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(peer.saw_client_close());
  }
}

// The pool's timer for an idle connection must neither hold a kept loop after its call nor, having
// come due while the loop was stopped, upset the next call on it.
TEST(BlockingLoops, AKeptLoopClosesConnectionsThatIdledOutWhileItWasStopped) {
  PeerThread peer;
  host::BlockingLoops loops;
  auto call = [&]() -> host::Task<std::string> {
    ConnectionPool::of(host::current_executor()).set_limits({.idle_timeout = 0.1});
    co_return co_await get_body(peer.url());
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(loops.run(call()), "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The time-out passes while the loop is not running.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(loops.run(call()), "ok");
  EXPECT_EQ(peer.connections(), 2);
  EXPECT_TRUE(peer.saw_client_close());
  EXPECT_EQ(loops.run(call()), "ok");
  EXPECT_EQ(peer.connections(), 2);
}

TEST(BlockingLoopsConcurrency, CallsFromSeveralThreadsAtOnceEachGetALoop) {
  PeerThread peer;
  constexpr int kThreads = 4;
  host::BlockingLoops loops(kThreads);
  constexpr int kCalls = 10;
  std::atomic<int> answered = 0;
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i)
        if (loops.run(get_body(peer.url())) == "ok") ++answered;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(answered, kThreads * kCalls);
  // No more loops than calls at once, each keeping its one connection for the next call.
  EXPECT_LE(peer.connections(), kThreads);
  EXPECT_LE(loops.idle_loops(), static_cast<std::size_t>(kThreads));
}

TEST(BlockingLoopsConcurrency, CallsFromARunningLoopOrFromInsideARunNeitherDeadlockNorReenter) {
  PeerThread peer;
  host::BlockingLoops loops;
  // From a task on a loop: the borrowed loop runs on a worker thread while the caller's waits.
  const std::string from_loop = host::run_blocking([&]() -> host::Task<std::string> {
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    auto body = [&]() -> host::Task<std::string> {
      ran_on = std::this_thread::get_id();
      std::string url = peer.url();
      co_return co_await get_body(std::move(url));
    };
    std::string answer = loops.run(body());
    EXPECT_NE(ran_on, caller);
    co_return answer;
  }());
  EXPECT_EQ(from_loop, "ok");
  // From inside a run of the same object: a second loop is borrowed.
  auto nested = [&]() -> host::Task<std::string> { co_return loops.run(get_body(peer.url())); };
  EXPECT_EQ(loops.run(nested()), "ok");
  EXPECT_EQ(loops.idle_loops(), 2u);
  // Failures reach the caller and leave the loop usable.
  EXPECT_THROW(loops.run(get_body("http://127.0.0.1:1/")), host::ConnectionError);
  EXPECT_EQ(loops.run(get_body(peer.url())), "ok");
  // A loop stopped under its task is not kept: what it still holds would leak into the next call.
  auto stops_its_loop = []() -> host::Task<void> {
    auto& loop = boost::asio::query(host::current_executor(), boost::asio::execution::context);
    static_cast<boost::asio::io_context&>(loop).stop();
    co_await host::sleep(10);
  };
  EXPECT_THROW(loops.run(stops_its_loop()), host::RuntimeError);
  EXPECT_EQ(loops.idle_loops(), 1u);
  EXPECT_EQ(loops.run(get_body(peer.url())), "ok");
}

}  // namespace
}  // namespace net
