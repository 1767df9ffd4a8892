#include "tavren_agents/mcp/client/transports.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/errors.hpp"
#include "host/sync.hpp"
#include "net/http_server.hpp"
#include "net/testing/threaded_peer.hpp"
#include "platform/mcp/streamable_http_client.hpp"
#include "platform/mcp/streamable_http_server.hpp"
#include "platform/mcp/testing/async_test.hpp"
#include "platform/mcp/testing/client_sessions.hpp"
#include "platform/mcp/testing/sample_server.hpp"
#include "tavren_agents/mcp/client/client_test_support.hpp"
#include "tavren_agents/mcp/client/sessions_loop.hpp"

namespace tavren_agents::mcp::client {
namespace {

using ::mcp::testing::error_of;
using ::mcp::testing::is_error;
using ::mcp::testing::run_async;
using testing::config_of;

TEST(Transports, TheUrlGetsItsSuffixInThePath) {
  struct Case {
    std::string url;
    std::string sse;
    std::string http;
  };
  for (const Case& c : std::vector<Case>{
           {"http://h/sse", "http://h/sse", "http://h/sse/mcp"},
           {"http://h/mcp", "http://h/mcp/sse", "http://h/mcp"},
           {"http://h/sse///", "http://h/sse", "http://h/sse/mcp"},
           {"http://h/SSE", "http://h/SSE/sse", "http://h/SSE/mcp"},
           {"http://h:8000", "http://h:8000/sse", "http://h:8000/mcp"},
           {"http://h/api/?key=1&x=2", "http://h/api/sse?key=1&x=2", "http://h/api/mcp?key=1&x=2"},
           {"http://h/sse?key=1", "http://h/sse?key=1", "http://h/sse/mcp?key=1"},
       }) {
    auto config = config_of(R"({"url": ")" + c.url + R"("})");
    EXPECT_EQ(endpoint_url(config, "/sse", "SSE"), c.sse) << c.url;
    EXPECT_EQ(endpoint_url(config, "/mcp", "HTTP"), c.http) << c.url;
  }
  for (std::string json : {R"({"url": "///"})", R"({"url": ""})", R"({})"}) {
    try {
      endpoint_url(config_of(json), "/sse", "SSE");
      ADD_FAILURE() << json;
    } catch (const host::ValueError& e) {
      EXPECT_STREQ(e.what(), "URL is required for SSE transport");
    }
  }
}

TEST(Transports, LoggedUrlsCarryNoCredentialsOrQueryValues) {
  EXPECT_EQ(url_for_log("https://user:pw@h:1/p/sse?token=abc#f"), "https://h:1/p/sse?token=***");
  EXPECT_EQ(url_for_log("http://h/a@b/sse"), "http://h/a@b/sse");
  EXPECT_EQ(url_for_log("N/A"), "N/A");
}

TEST(Transports, CreateTransportTakesTheExactTypeNames) {
  auto config = config_of(R"({"url": "http://h"})");
  EXPECT_NE(dynamic_cast<SSETransport*>(create_transport("s", config, "sse").get()), nullptr);
  EXPECT_NE(dynamic_cast<HTTPTransport*>(create_transport("s", config, TransportType::HTTP).get()), nullptr);
  EXPECT_NE(dynamic_cast<StdioTransport*>(create_transport("s", config, "stdio").get()), nullptr);
  for (std::string name : {"SSE", "streamable-http", ""}) {
    try {
      create_transport("s", config, name);
      ADD_FAILURE() << name;
    } catch (const host::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Unsupported transport type: " + name);
    }
  }
}

TEST(Transports, MissingSettingsAreValueErrorsAndFailuresAreWrappedWithoutSecretsInTheLog) {
  run_async([]() -> host::Task<void> {
    testing::LogCapture logs;
    std::string message;
    auto no_command = co_await error_of(create_transport("s", config_of(R"({"command": ""})"), "stdio")->connect());
    EXPECT_TRUE(is_error<host::ValueError>(no_command, &message));
    EXPECT_EQ(message, "Command is required for stdio transport");
    auto no_url = co_await error_of(create_transport("s", config_of(R"({"url": "/"})"), "http")->connect());
    EXPECT_TRUE(is_error<host::ValueError>(no_url, &message));
    EXPECT_EQ(message, "URL is required for HTTP transport");
    EXPECT_TRUE(logs.all().empty());

    // Port 1 on loopback has no server: the connection error names the transport and the server.
    auto sse = create_transport(
        "weather",
        config_of(R"({"url": "http://user:pw@127.0.0.1:1/?token=abc", "timeout": 2,
                      "headers": {"Authorization": "Bearer very-secret"}})"),
        "sse");
    auto refused = co_await error_of(sse->connect());
    EXPECT_TRUE(is_error<host::ConnectionError>(refused, &message));
    EXPECT_EQ(message.rfind("SSE connection failed for weather: ", 0), 0u) << message;
    co_await sse->close();
    EXPECT_EQ(logs.messages(host::LogLevel::DEBUG),
              std::vector<std::string>{"Attempting SSE connection to http://127.0.0.1:1/sse?token=*** with headers: ['Authorization']"});
    for (const auto& m : logs.all()) {
      EXPECT_EQ(m.find("very-secret"), std::string::npos) << m;
      EXPECT_EQ(m.find("abc"), std::string::npos) << m;
      EXPECT_EQ(m.find("pw"), std::string::npos) << m;
    }

    logs.clear();
    auto stdio = create_transport("local", config_of(R"({"command": "no-such-mcp-server", "args": ["--token", "s3cret"], "env": {"KEY": "hidden"}})"),
                                  "stdio");
    auto missing = co_await error_of(stdio->connect());
    EXPECT_TRUE(is_error<host::ConnectionError>(missing, &message));
    EXPECT_EQ(message.rfind("STDIO connection failed for local: ", 0), 0u) << message;
    EXPECT_EQ(logs.messages(host::LogLevel::DEBUG),
              std::vector<std::string>{"Attempting stdio connection with command: no-such-mcp-server (2 arguments)"});
    EXPECT_FALSE(logs.contains("hidden"));
    EXPECT_FALSE(logs.contains("s3cret"));
    co_await stdio->close();
  });
}

// The sample server's streamable-HTTP end on a thread of its own, for a child process to reach
// while the test waits for it. Its first `refused` DELETEs are answered 503, as a gateway does
// while its server is not up; the later ones are held until those of `together` sessions are in,
// then answered: a server slow to answer, which a program that ends soon after reaching it meets
// before any DELETE is through.
class DeleteWatchingServer {
 public:
  DeleteWatchingServer(std::size_t refused, std::size_t together)
      : work_(io_.get_executor()), endpoint_(*app_), server_(io_.get_executor()) {
    for (auto route : endpoint_.routes()) {
      if (route.method == "DELETE") {
        route.handler = [this, refused, together, inner = route.handler](net::ServerRequest& r) -> host::Task<net::ServerResponse> {
          if (++deletes_ <= refused) co_return net::ServerResponse::text("", 503);
          arrived_.insert(r.header("Mcp-Session-Id").value_or(""));
          if (arrived_.size() >= together) all_in_.set();
          co_await all_in_.wait();
          net::ServerResponse response = co_await inner(r);
          if (response.status == 200) ended_.insert(r.header("Mcp-Session-Id").value_or(""));
          co_return response;
        };
      }
      server_.add_route(std::move(route));
    }
    server_.listen("127.0.0.1", 0);
    thread_ = std::thread([this] { io_.run(); });
  }
  DeleteWatchingServer(const DeleteWatchingServer&) = delete;
  DeleteWatchingServer& operator=(const DeleteWatchingServer&) = delete;
  ~DeleteWatchingServer() {
    boost::asio::post(io_, [this] {
      all_in_.set();
      endpoint_.close();
      host::co_spawn_detached(io_.get_executor(), server_.stop());
      work_.reset();
    });
    thread_.join();
  }

  std::string url() const { return server_.base_url() + "/mcp"; }
  // The sessions whose DELETEs came in after the refused ones, and those the server ended by them.
  std::size_t sessions_deleted() { return net::testing::call_on(io_, [this] { return arrived_.size(); }); }
  std::size_t sessions_ended() { return net::testing::call_on(io_, [this] { return ended_.size(); }); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::unique_ptr<::mcp::FastMCP> app_ = ::mcp::testing::make_sample_server();
  ::mcp::StreamableHttpServer endpoint_;
  net::HttpServer server_;
  std::size_t deletes_ = 0;
  std::set<std::string> arrived_, ended_;
  host::AsyncEvent all_in_;
  std::thread thread_;
};

// What the death test's child runs: `ended` sessions are opened, then ended while their server
// answers DELETE with 503, so their DELETEs are kept; one more session is opened, whose handshake
// tells that the server is back, and the program ends right after it.
[[noreturn]] void end_sessions_in_an_outage_then_exit_after_the_next_handshake(const std::string& url, int ended) {
  ::alarm(30);  // a process that does not end is killed, and fails the test instead of hanging it
  ::mcp::StreamableHttpParameters p;
  p.url = url;
  const bool done = run_on_sessions_loop_and_wait([p, ended]() -> host::Task<void> {
    std::vector<::mcp::testing::OpenClientSession<::mcp::StreamableHttpClient>> open;
    for (int i = 0; i < ended; ++i) open.push_back(co_await ::mcp::testing::open_client_session(::mcp::streamablehttp_client(p)));
    for (auto& session : open) co_await session.close();
    // Never closed: the program ends with it open.
    static auto* const next = new ::mcp::testing::OpenClientSession<::mcp::StreamableHttpClient>();
    *next = co_await ::mcp::testing::open_client_session(::mcp::streamablehttp_client(p));
  });
  std::exit(done ? 0 : 3);
}

// DELETEs kept while their server was not up stay kept until the server has answered them: a
// program that ends soon after its next handshake with that server, before they are through,
// sends them within its exit's clean-up, and every session ends at the server.
TEST(TransportsDeathTest, DeletesKeptForAServerBackUpReachItWhenTheProgramEndsSoonAfter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr int kEnded = 10;
  DeleteWatchingServer server(kEnded, kEnded);
  // The child (this binary started again) talks to the parent's server.
  constexpr const char* kUrlEnv = "TAVREN_TEST_KEPT_DELETES_URL";
  ::setenv(kUrlEnv, server.url().c_str(), 0);
  const std::string url = std::getenv(kUrlEnv);
  EXPECT_EXIT(end_sessions_in_an_outage_then_exit_after_the_next_handshake(url, kEnded), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(server.sessions_deleted(), std::size_t{kEnded});
  EXPECT_EQ(server.sessions_ended(), std::size_t{kEnded});
  ::unsetenv(kUrlEnv);
}

}  // namespace
}  // namespace tavren_agents::mcp::client
