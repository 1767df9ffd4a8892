// The end of streamable-HTTP sessions whose server cannot be reached: their DELETEs are kept, and
// sent once a transport reaches the server again, beside that transport's requests.
#include "platform/mcp/session_end.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/logging.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "net/http_server.hpp"
#include "platform/mcp/client_session.hpp"
#include "platform/mcp/streamable_http_client.hpp"
#include "platform/mcp/streamable_http_server.hpp"
#include "platform/mcp/testing/async_test.hpp"
#include "platform/mcp/testing/client_sessions.hpp"
#include "platform/mcp/testing/sample_server.hpp"
#include "platform/mcp/testing/tool_result_text.hpp"

namespace mcp {
namespace {

using testing::error_of;
using testing::is_error;
using testing::run_async;
using testing::text_of;

// The sample server's streamable-HTTP end on a port that can be taken down and brought back, its
// sessions staying the server's meanwhile: an outage of the network, or a proxy restarting.
struct Interruptible {
  std::unique_ptr<FastMCP> app = testing::make_sample_server();
  StreamableHttpServer endpoint{*app};
  std::unique_ptr<net::HttpServer> server;
  std::uint16_t port = 0;

  // Listens (again on the same port), with `change` applied to each route.
  void listen(const std::function<net::Route(net::Route)>& change = nullptr) {
    server = std::make_unique<net::HttpServer>(host::current_executor());
    for (auto route : endpoint.routes()) {
      route.on_stop = nullptr;  // its stop leaves the sessions be: only the connections go
      server->add_route(change ? change(std::move(route)) : std::move(route));
    }
    server->listen("127.0.0.1", port);
    port = server->port();
  }
  StreamableHttpParameters parameters() const {
    StreamableHttpParameters p;
    p.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    return p;
  }
  // `count` client sessions, each on a transport of its own.
  host::Task<std::vector<testing::OpenClientSession<StreamableHttpClient>>> open_sessions(std::size_t count) const {
    std::vector<testing::OpenClientSession<StreamableHttpClient>> open;
    for (std::size_t i = 0; i < count; ++i) open.push_back(co_await testing::open_client_session(streamablehttp_client(parameters())));
    co_return open;
  }
  host::Task<void> take_down() {
    co_await server->stop();
    server.reset();
  }
  host::Task<void> stop() {
    endpoint.close();
    co_await take_down();
  }
};

// The DELETEs a server answered, and the event of their reaching `expected`.
struct DeleteCount {
  std::size_t expected = 0;
  std::size_t answered = 0;
  host::AsyncEvent reached;
  // Waits up to `seconds` for the count; false when it was not reached.
  host::Task<bool> wait(double seconds) {
    co_return !co_await error_of(host::wait_for(reached.wait(), seconds));
  }
};

// `route` with its DELETEs counted once answered; `before` is awaited first.
net::Route counting_deletes(net::Route route, DeleteCount& count, std::function<host::Task<void>()> before = nullptr) {
  if (route.method != "DELETE") return route;
  route.handler = [&count, before = std::move(before), inner = route.handler](net::ServerRequest& r) -> host::Task<net::ServerResponse> {
    if (before) co_await before();
    net::ServerResponse response = co_await inner(r);
    if (++count.answered == count.expected) count.reached.set();
    co_return response;
  };
  return route;
}

// A server that takes no connection any more has lost its sessions for their clients, which give
// them up: their DELETEs would not arrive during the outage, and closing does not wait on one.
// Once a transport reaches the server again, the sessions are ended, by DELETEs that go beside
// that transport's own requests: a server that leaves them unanswered keeps none of its calls.
TEST(SessionEnd, SessionsGivenUpInAnOutageAreEndedBesideTheNextSessionWhichWaitsForNone) {
  run_async([]() -> host::Task<void> {
    constexpr std::size_t kGivenUp = 8;
    Interruptible served;
    served.listen();
    auto given_up = co_await served.open_sessions(kGivenUp);
    co_await served.take_down();
    host::JsonObject args{{"message", "anyone?"}};
    for (auto& open : given_up) {
      EXPECT_TRUE(is_error<host::ConnectionError>(co_await error_of(open.session->call_tool("echo", args))));
      EXPECT_TRUE(open.transport->is_lost());
      co_await open.close();
    }

    host::AsyncEvent answer_deletes;
    DeleteCount deleted{.expected = kGivenUp};
    served.listen([&](net::Route route) {
      return counting_deletes(std::move(route), deleted, [&answer_deletes] { return answer_deletes.wait(); });
    });
    EXPECT_EQ(served.endpoint.session_count(), kGivenUp) << "the sessions given up are still the server's";
    std::optional<testing::OpenClientSession<StreamableHttpClient>> next;
    auto next_run = [&]() -> host::Task<void> {
      next.emplace(co_await testing::open_client_session(streamablehttp_client(served.parameters())));
      host::JsonObject again{{"message", "back"}};
      EXPECT_EQ(text_of(co_await next->session->call_tool("echo", std::move(again))), "Echo: back");
    };
    // A DELETE waits up to 5 s for its answer: the run is over long before the first would be.
    std::exception_ptr waited = co_await error_of(host::wait_for(next_run(), 4.0));
    EXPECT_FALSE(waited) << "the run waited for the DELETEs of other sessions";
    answer_deletes.set();
    EXPECT_TRUE(co_await deleted.wait(10.0)) << deleted.answered;
    EXPECT_EQ(served.endpoint.session_count(), 1u);
    if (next) co_await next->close();
    EXPECT_EQ(served.endpoint.session_count(), 0u);
    co_await served.stop();
  });
}

// Sessions that their owners end while their server takes no connection are ended once it is
// back, as those given up are. 64 of these DELETEs are kept at the most; the sessions past that
// are said once, with their number.
TEST(SessionEnd, SessionsEndedInAnOutageAreDeletedOnceTheServerIsBackUpToTheirBound) {
  struct Row {
    std::size_t past_the_bound;
    std::string said;
  };
  for (const Row& row : {Row{1, "1 session stays open at its server until it expires: its DELETE"},
                         Row{2, "2 sessions stay open at their server until they expire: their DELETEs"}}) {
    SCOPED_TRACE(row.past_the_bound);
    run_async([&row]() -> host::Task<void> {
      constexpr std::size_t kKept = 64;
      const std::size_t ended_count = kKept + row.past_the_bound;
      auto log = std::make_shared<host::CapturingHandler>(host::LogLevel::WARNING);
      host::Logger& logger = host::get_logger("mcp.streamable_http_client");
      logger.add_handler(log);
      Interruptible served;
      served.listen();
      auto ended = co_await served.open_sessions(ended_count);
      co_await served.take_down();
      for (auto& open : ended) co_await open.close();

      DeleteCount deleted{.expected = kKept};
      served.listen([&](net::Route route) { return counting_deletes(std::move(route), deleted); });
      auto next = co_await testing::open_client_session(streamablehttp_client(served.parameters()));
      EXPECT_TRUE(co_await deleted.wait(10.0)) << deleted.answered;
      EXPECT_EQ(served.endpoint.session_count(), ended_count - kKept + 1);
      std::vector<std::string> said;
      for (const auto& entry : log->entries()) said.push_back(entry.record.get_message());
      EXPECT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
      EXPECT_TRUE(!said.empty() && said.front().starts_with(row.said)) << ::testing::PrintToString(said);
      co_await next.close();
      logger.remove_handler(log);
      co_await served.stop();
    });
  }
}

}  // namespace
}  // namespace mcp
