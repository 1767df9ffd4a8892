// Connection reuse as a peer sees it: connections accepted, closed, requests per connection.
#include "net/connection_pool.hpp"

#include <gtest/gtest.h>

#include "net/testing/async_test.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "host/errors.hpp"
#include "host/task.hpp"
#include "net/http_client.hpp"
#include "net/testing/scripted_peer.hpp"
#include "net/testing/self_signed_cert.hpp"
#include "net/testing/threaded_peer.hpp"
#include "net/testing/http_test_helpers.hpp"

namespace net {
namespace {

using testing::get_body;
using testing::kOk;
using testing::seconds_since;

using testing::collect;
using testing::run;
using testing::ScriptedPeer;
using Step = ScriptedPeer::Step;
using Clock = std::chrono::steady_clock;

// A peer that answers up to 100 requests on each connection with `steps`.
ScriptedPeer::Script keep_alive(std::vector<Step> steps) {
  return {.steps = std::move(steps), .close = true, .requests_per_connection = 100};
}

host::Task<void> wait_for_client_close(const ScriptedPeer& peer) {
  const auto start = Clock::now();
  while (!peer.saw_client_close() && seconds_since(start) < 2.0) co_await host::sleep(0.005);
}

TEST(ConnectionPool, ReusesAConnectionOnlyWhenTheExchangeEndedCleanly) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string response;
    Headers request_headers;
    bool streamed;
    int connections;   // after two requests
  };
  const std::vector<Case> cases = {
      {"whole body", kOk, {}, false, 1},
      {"chunked stream read to the end", chunked, {}, true, 1},
      {"204 without body", "HTTP/1.1 204 No Content\r\n\r\n", {}, false, 1},
      {"server asks to close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", {}, false, 2},
      {"client asks to close", kOk, {{"Connection", "close"}}, false, 2},
      {"HTTP/1.0 response", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", {}, false, 2},
      {"bytes after the body", kOk + "junk", {}, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> host::Task<void> {
      auto executor = co_await boost::asio::this_coro::executor;
      ScriptedPeer peer(executor, keep_alive({{c.response}}));
      for (int i = 0; i < 2; ++i) {
        Request request{.url = peer.url("/" + std::to_string(i)), .headers = c.request_headers};
        if (c.streamed) {
          auto stream = co_await HttpClient().open_stream(std::move(request));
          auto chunks = co_await collect(stream.chunks());
          EXPECT_EQ(chunks.size(), 1u);
        } else {
          co_await HttpClient().request(std::move(request));
        }
      }
      EXPECT_EQ(peer.connections(), c.connections);
      EXPECT_EQ(peer.requests().size(), 2u);
      const PoolStats stats = ConnectionPool::of(executor).stats();
      EXPECT_EQ(stats.reused, c.connections == 1 ? 1u : 0u);
      EXPECT_EQ(stats.busy, 0u);
    });
  }
}

TEST(ConnectionPool, AnUnpooledRequestTakesNoConnectionAndLeavesNone) {
  run([&]() -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    ScriptedPeer peer(executor, keep_alive({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"}}));
    RequestOptions unpooled;
    unpooled.pooled = false;
    Request pooled_request{.url = peer.url()};
    co_await HttpClient().request(pooled_request);   // leaves its connection idle
    Request own_request{.url = peer.url(), .options = unpooled};
    co_await HttpClient().request(std::move(own_request));
    Request stream_request{.url = peer.url()};
    auto stream = co_await HttpClient(unpooled).open_stream(std::move(stream_request));
    auto chunks = co_await collect(stream.chunks());
    EXPECT_EQ(chunks.size(), 1u);
    EXPECT_EQ(peer.connections(), 3);
    const PoolStats stats = ConnectionPool::of(executor).stats();
    EXPECT_EQ(stats.reused, 0u);
    EXPECT_EQ(stats.idle, 1u);   // the first request's
    EXPECT_EQ(stats.busy, 0u);
    co_await wait_for_client_close(peer);
    EXPECT_TRUE(peer.saw_client_close());
    // The idle connection is still there for pooled requests.
    co_await HttpClient().request(std::move(pooled_request));
    EXPECT_EQ(peer.connections(), 3);
  });
}

TEST(ConnectionPool, AStreamWhoseEndCameWithItsLastPieceIsDoneAtThatPiece) {
  run([&]() -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    ScriptedPeer peer(executor,
                      keep_alive({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"}}));
    for (int i = 0; i < 2; ++i) {
      Request request{.url = peer.url()};
      auto stream = co_await HttpClient().open_stream(std::move(request));
      auto chunks = stream.chunks();
      CO_EXPECT_EQ(co_await chunks.next(), std::optional<std::string>("ok"));
      // Dropped without asking for the end, which had arrived already: nothing was left unread.
      EXPECT_TRUE(stream.complete());
    }
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(ConnectionPool::of(executor).stats().reused, 1u);
  });
}

TEST(ConnectionPool, ADroppedOrCancelledExchangeClosesItsConnection) {
  run([&]() -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    // A stream dropped before its end.
    ScriptedPeer streaming(executor, keep_alive({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n"},
                                                 {"0\r\n\r\n", 0.3}}));
    {
      Request request{.url = streaming.url()};
      auto stream = co_await HttpClient().open_stream(std::move(request));
      auto chunks = stream.chunks();
      CO_EXPECT_EQ(co_await chunks.next(), std::optional<std::string>("first"));
    }
    co_await wait_for_client_close(streaming);
    EXPECT_TRUE(streaming.saw_client_close());
    CO_EXPECT_EQ(co_await get_body(streaming.url()), "first");
    EXPECT_EQ(streaming.connections(), 2);

    // A request cancelled while waiting for its body.
    ScriptedPeer slow(executor, keep_alive({{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nha"}, {"lf", 0.3}}));
    auto handle = host::create_task(get_body(slow.url()));
    co_await host::sleep(0.05);
    handle.cancel();
    bool cancelled = false;
    try {
      co_await handle.result();
    } catch (const host::CancelledError&) {
      cancelled = true;
    }
    EXPECT_TRUE(cancelled);
    co_await wait_for_client_close(slow);
    EXPECT_TRUE(slow.saw_client_close());
    const PoolStats stats = ConnectionPool::of(executor).stats();
    EXPECT_EQ(stats.idle, 1u);   // only the stream's second connection, read to its end
    EXPECT_EQ(stats.busy, 0u);
  });
}

// A request that may have effects is sent again only when it cannot have reached the server: a
// peer that read it whole and closed without a word may have acted on it (run a tool, say).
TEST(ConnectionPool, ResendsOnceWhenAnIdleConnectionTurnsOutClosed) {
  struct Case {
    const char* name;
    std::string method;
    std::optional<std::vector<Step>> later;   // the peer's answer on a reused connection
    bool succeeds;
    int connections;
  };
  const std::vector<Case> cases = {
      {"GET closed before any byte: sent again", "GET", std::vector<Step>{}, true, 2},
      {"DELETE closed before any byte: sent again", "DELETE", std::vector<Step>{}, true, 2},
      {"POST closed before any byte: not sent again", "POST", std::vector<Step>{}, false, 1},
      {"GET closed after part of the head: not sent again", "GET", std::vector<Step>{{"HTTP/1.1 200 OK\r\nConte"}},
       false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> host::Task<void> {
      auto executor = co_await boost::asio::this_coro::executor;
      ScriptedPeer peer(executor, {.steps = {{kOk}}, .requests_per_connection = 2, .later_steps = c.later});
      CO_EXPECT_EQ(co_await get_body(peer.url("/first")), "ok");
      Request second{.method = c.method, .url = peer.url("/second"), .body = c.method == "POST" ? "{}" : ""};
      if (c.succeeds) {
        CO_EXPECT_EQ((co_await HttpClient().request(std::move(second))).body, "ok");
      } else {
        CO_EXPECT_THROW(co_await HttpClient().request(std::move(second)), host::ConnectionError);
      }
      EXPECT_EQ(peer.connections(), c.connections);
      EXPECT_EQ(peer.requests().size(), static_cast<std::size_t>(1 + c.connections));
    });
  }
  // A new connection that fails the same way is not tried again.
  run([&]() -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    ScriptedPeer hangs_up(executor, ScriptedPeer::Script{});
    CO_EXPECT_THROW(co_await get_body(hangs_up.url()), host::ConnectionError);
    EXPECT_EQ(hangs_up.connections(), 1);
  });
}

TEST(ConnectionPool, BoundsConnectionsPerOriginAndInTotal) {
  run([&]() -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    ConnectionPool& pool = ConnectionPool::of(executor);
    pool.set_limits({.max_per_origin = 2, .max_total = 3});
    ScriptedPeer a(executor, keep_alive({{kOk, 0.02}}));
    std::vector<host::TaskHandle<std::string>> calls;
    for (int i = 0; i < 6; ++i) calls.push_back(host::create_task(get_body(a.url())));
    for (auto& call : calls) CO_EXPECT_EQ(co_await call.result(), "ok");
    EXPECT_EQ(a.connections(), 2);
    EXPECT_EQ(pool.stats().idle, 2u);

    // The total bound makes room by closing the oldest idle connection of another origin.
    ScriptedPeer b(executor, keep_alive({{kOk}}));
    ScriptedPeer c(executor, keep_alive({{kOk}}));
    CO_EXPECT_EQ(co_await get_body(b.url()), "ok");
    CO_EXPECT_EQ(co_await get_body(c.url()), "ok");
    co_await wait_for_client_close(a);
    EXPECT_TRUE(a.saw_client_close());
    EXPECT_EQ(pool.stats().idle, 3u);

    // With every slot of the origin busy, a request waits within its own time-out.
    pool.set_limits({.max_per_origin = 1, .max_total = 3});
    pool.clear();
    ScriptedPeer held(executor, keep_alive({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"}, {"ok", 0.5}}));
    Request first{.url = held.url()};
    auto stream = co_await HttpClient().open_stream(std::move(first));
    Request second{.url = held.url(), .options = RequestOptions{.timeout = 0.1}};
    const auto start = Clock::now();
    CO_EXPECT_THROW(co_await HttpClient().request(std::move(second)), host::TimeoutError);
    EXPECT_LT(seconds_since(start), 0.4);
    CO_EXPECT_EQ(co_await stream.read_all(), "ok");
    EXPECT_EQ(held.connections(), 1);
  });
}

// A stream that left the pool (a server's own event stream, open for good) holds no room: the
// requests of its origin go on within the bounds, and at its end its connection is closed.
TEST(ConnectionPool, AStreamThatLeftThePoolHoldsNoRoom) {
  run([&]() -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    ConnectionPool& pool = ConnectionPool::of(executor);
    pool.set_limits({.max_per_origin = 1, .max_total = 1});
    ScriptedPeer peer(executor, keep_alive({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"}, {"ok", 0.1}}));
    Request first{.url = peer.url("/stream")};
    auto stream = co_await HttpClient().open_stream(std::move(first));
    stream.leave_pool();
    EXPECT_EQ(pool.stats().busy, 0u);
    Request second{.url = peer.url("/call"), .options = RequestOptions{.timeout = 2}};
    CO_EXPECT_EQ((co_await HttpClient().request(std::move(second))).body, "ok");
    CO_EXPECT_EQ(co_await stream.read_all(), "ok");
    const PoolStats stats = pool.stats();
    EXPECT_EQ(stats.idle, 1u);   // the call's connection only
    EXPECT_EQ(stats.busy, 0u);
    EXPECT_EQ(peer.connections(), 2);
  });
}

// Room that frees goes to the request that has waited longest: neither later waiters nor a
// request that arrives just as the connection comes back overtake it. Under a load of many
// concurrent requests the latecomers otherwise starve the early ones.
TEST(ConnectionPool, HandsFreedRoomToTheLongestWaitingRequest) {
  run([&]() -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    ConnectionPool& pool = ConnectionPool::of(executor);
    pool.set_limits({.max_per_origin = 1, .max_total = 2});
    ScriptedPeer peer(executor, keep_alive({{kOk, 0.01}}));
    std::vector<int> order;
    auto call = [&](int n) -> host::Task<void> {
      CO_EXPECT_EQ(co_await get_body(peer.url()), "ok");
      order.push_back(n);
    };
    Request first{.url = peer.url()};
    auto held = co_await HttpClient().open_stream(std::move(first));
    std::vector<host::TaskHandle<void>> waiting;
    for (int n = 1; n <= 3; ++n) waiting.push_back(host::create_task(call(n)));
    co_await host::sleep(0.02);
    CO_EXPECT_EQ(co_await held.read_all(), "ok");
    co_await call(4);
    for (auto& w : waiting) co_await w.result();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(peer.connections(), 1);

    // Only the total bound held the waiter back: a connection of another origin coming back
    // makes room for it.
    pool.set_limits({.max_per_origin = 2, .max_total = 1});
    pool.clear();
    ScriptedPeer other(executor, keep_alive({{kOk}}));
    Request again{.url = peer.url()};
    auto busy = co_await HttpClient().open_stream(std::move(again));
    auto elsewhere = host::create_task(get_body(other.url()));
    co_await host::sleep(0.02);
    EXPECT_FALSE(elsewhere.done());
    CO_EXPECT_EQ(co_await busy.read_all(), "ok");
    CO_EXPECT_EQ(co_await elsewhere.result(), "ok");
  });
}

// A connection is reused only within the idle time its server announces, less a margin: the
// server counts from when it sent its answer, and the next request takes a while to reach it.
TEST(ConnectionPool, ReusesAConnectionOnlyWithinTheIdleTimeItsServerAnnounces) {
  struct Case {
    const char* name;
    std::string announced;
    double idle;       // seconds between the two calls
    int connections;   // after them
  };
  const std::vector<Case> cases = {
      {"timeout=1, called again after 1.1 s", "Keep-Alive: timeout=1", 1.1, 2},
      {"timeout=1, called again at once", "Keep-Alive: timeout=1", 0, 1},
      {"timeout=0 beside max", "keep-alive: max=100, TIMEOUT=0", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> host::Task<void> {
      auto executor = co_await boost::asio::this_coro::executor;
      // The peer itself keeps every connection open: only the client decides.
      ScriptedPeer peer(executor, keep_alive({{"HTTP/1.1 200 OK\r\n" + c.announced + "\r\nContent-Length: 2\r\n\r\nok"}}));
      CO_EXPECT_EQ(co_await get_body(peer.url()), "ok");
      if (c.idle > 0) co_await host::sleep(c.idle);
      CO_EXPECT_EQ(co_await get_body(peer.url()), "ok");
      EXPECT_EQ(peer.connections(), c.connections);
      // (The peer answers every request on any connection: a second connection means the second
      // request was not written on the first.) Nothing was sent twice either.
      EXPECT_EQ(peer.requests().size(), 2u);
    });
  }
}

TEST(ConnectionPool, ClosesConnectionsIdleForLongerThanTheTimeout) {
  run([&]() -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    ConnectionPool::of(executor).set_limits({.idle_timeout = 0.1});
    ScriptedPeer peer(executor, keep_alive({{kOk}}));
    CO_EXPECT_EQ(co_await get_body(peer.url()), "ok");
    CO_EXPECT_EQ(co_await get_body(peer.url()), "ok");
    EXPECT_EQ(peer.connections(), 1);
    co_await host::sleep(0.15);
    CO_EXPECT_EQ(co_await get_body(peer.url()), "ok");
    EXPECT_EQ(peer.connections(), 2);
    co_await wait_for_client_close(peer);
    EXPECT_TRUE(peer.saw_client_close());
  });
}

// Closed on time with no further use of the pool, by a timer that does not hold the loop: a loop
// left with only idle connections ends at once (and closes them as it goes).
TEST(ConnectionPool, ClosesIdleConnectionsOnTimeWithoutHoldingTheLoop) {
  run([&]() -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    ConnectionPool& pool = ConnectionPool::of(executor);
    pool.set_limits({.idle_timeout = 0.1});
    ScriptedPeer peer(executor, keep_alive({{kOk}}));
    CO_EXPECT_EQ(co_await get_body(peer.url()), "ok");
    EXPECT_EQ(pool.stats().idle, 1u);
    co_await wait_for_client_close(peer);
    EXPECT_TRUE(peer.saw_client_close());
    EXPECT_EQ(pool.stats().idle, 0u);
    // A shorter time-out set while a connection is idle applies to it.
    pool.set_limits({.idle_timeout = 30});
    ScriptedPeer again(executor, keep_alive({{kOk}}));
    CO_EXPECT_EQ(co_await get_body(again.url()), "ok");
    pool.set_limits({.idle_timeout = 0.05});
    co_await wait_for_client_close(again);
    EXPECT_TRUE(again.saw_client_close());
  });

  testing::ThreadedPeer peer(keep_alive({{kOk}}));
  const auto start = Clock::now();
  run([&]() -> host::Task<void> {
    ConnectionPool::of(co_await boost::asio::this_coro::executor).set_limits({.idle_timeout = 20});
    CO_EXPECT_EQ(co_await get_body(peer.url()), "ok");
  });
  EXPECT_LT(seconds_since(start), 5.0);
  for (int i = 0; i < 400 && !peer.saw_client_close(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(peer.saw_client_close());
}

// A server that closes a connection once it has been idle for `idle` seconds without saying so
// in its answers, as common servers do, and whose close reaches the client `delay` later, as over
// a network: a request sent meanwhile is lost with the connection. Runs on a thread of its own.
class IdleClosingPeer {
 public:
  IdleClosingPeer(double idle, double delay)
      : idle_(to_duration(idle)), delay_(to_duration(delay)), work_(io_.get_executor()),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  IdleClosingPeer(const IdleClosingPeer&) = delete;
  IdleClosingPeer& operator=(const IdleClosingPeer&) = delete;
  ~IdleClosingPeer() {
    boost::asio::post(io_, [this] {
      stopped_ = true;
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      for (auto& weak : open_) {
        if (auto conn = weak.lock()) {
          conn->timer.cancel();
          conn->socket.close(ignored);
        }
      }
    });
    work_.reset();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

 private:
  using tcp = boost::asio::ip::tcp;
  struct Conn {
    explicit Conn(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    tcp::socket socket;
    boost::asio::steady_timer timer;
  };

  static Clock::duration to_duration(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }

  boost::asio::awaitable<void> serve(std::shared_ptr<Conn> conn) {
    using namespace boost::asio::experimental::awaitable_operators;
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    std::string input;
    while (!stopped_) {
      conn->timer.expires_after(idle_);
      auto outcome = co_await (boost::asio::async_read_until(conn->socket, boost::asio::dynamic_buffer(input), "\r\n\r\n", tuple) ||
                               conn->timer.async_wait(tuple));
      if (outcome.index() == 1) break;
      auto [read_error, head] = std::get<0>(outcome);
      if (read_error) co_return;
      const std::size_t at = input.find("Content-Length: ");
      const std::size_t length = at < head ? std::stoul(input.substr(at + 16)) : 0;
      if (input.size() < head + length) {
        auto [body_error, got] = co_await boost::asio::async_read(
            conn->socket, boost::asio::dynamic_buffer(input), boost::asio::transfer_exactly(head + length - input.size()), tuple);
        if (body_error) co_return;
      }
      input.erase(0, head + length);
      auto [write_error, written] = co_await boost::asio::async_write(conn->socket, boost::asio::buffer(kOk), tuple);
      if (write_error) co_return;
    }
    // Closing: nothing more is read, and the client hears of it only after the delay.
    conn->timer.expires_after(delay_);
    co_await conn->timer.async_wait(tuple);
    boost::system::error_code ignored;
    conn->socket.close(ignored);
  }

  boost::asio::awaitable<void> accept_loop() {
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    while (!stopped_) {
      auto [ec, socket] = co_await acceptor_.async_accept(tuple);
      if (ec) break;
      auto conn = std::make_shared<Conn>(std::move(socket));
      open_.push_back(conn);
      boost::asio::co_spawn(io_, serve(conn), boost::asio::detached);
    }
  }

  const Clock::duration idle_;
  const Clock::duration delay_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  std::vector<std::weak_ptr<Conn>> open_;   // on the peer's thread
  bool stopped_ = false;                     // on the peer's thread
  std::thread thread_;
};

// A server that closes idle connections after 5 s without announcing it, 50 ms away: POSTs
// (never sent twice) called again after 4.8 to 5.2 s idle are all answered, none of them written
// on a connection the server is closing. Each client on a loop (and pool) of its own, side by side.
TEST(ConnectionPoolConcurrency, APostAfterTheIdleTimeCommonServersKeepGoesOnANewConnection) {
  IdleClosingPeer peer(5.0, 0.05);
  constexpr int kClients = 50;
  std::atomic<int> answered{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    const double gap = 4.8 + 0.4 * i / (kClients - 1);
    clients.emplace_back([&, gap] {
      run([&]() -> host::Task<void> {
        HttpClient client;
        try {
          Request first{.method = "POST", .url = peer.url()};
          CO_EXPECT_EQ((co_await client.request(std::move(first))).body, "ok");
          co_await host::sleep(gap);
          Request second{.method = "POST", .url = peer.url()};
          if ((co_await client.request(std::move(second))).body == "ok") ++answered;
        } catch (const std::exception& error) {
          const std::lock_guard lock(failures_mutex);
          failures.push_back("called again after " + std::to_string(gap) + " s: " + error.what());
        }
      });
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered.load(), kClients);
  for (const auto& failure : failures) ADD_FAILURE() << failure;
}

TEST(ConnectionPool, HttpsReusesConnectionsAndResumesSessions) {
  const testing::SelfSignedCert cert;
  run([&]() -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto tls = testing::server_tls_context(cert.cert_file(), cert.key_file());
    HttpClient client(RequestOptions{.ca_file = cert.cert_file()});
    ScriptedPeer kept(executor, keep_alive({{kOk}}), tls);
    for (int i = 0; i < 3; ++i) CO_EXPECT_EQ((co_await client.get(kept.url())).body, "ok");
    EXPECT_EQ(kept.connections(), 1);

    // Closing a stream while a reader waits on it ends the reader and the connection.
    ScriptedPeer slow(executor, keep_alive({{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nha"}, {"lf", 0.5}}), tls);
    Request request{.url = slow.url()};
    auto stream = co_await client.open_stream(std::move(request));
    auto reader = host::create_task(stream.read_all());
    co_await host::sleep(0.05);
    stream.close();
    CO_EXPECT_THROW(co_await reader.result(), host::ConnectionError);
    EXPECT_EQ(ConnectionPool::of(executor).stats().busy, 0u);

    // A server that closes every connection: each new one resumes the session of the last.
    ScriptedPeer closing(executor, {.steps = {{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"}}},
                         tls);
    for (int i = 0; i < 3; ++i) CO_EXPECT_EQ((co_await client.get(closing.url())).body, "ok");
    EXPECT_EQ(closing.connections(), 3);
    EXPECT_EQ(ConnectionPool::of(executor).stats().tls_resumed, 2u);
  });
}

}  // namespace
}  // namespace net
