#include "tavren_agents/mcp/client/transports.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/errors.hpp"
#include "host/sync.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/testing/threaded_peer.hpp"
#include "platform/mcp/streamable_http_client.hpp"
#include "platform/mcp/streamable_http_server.hpp"
#include "platform/mcp/testing/async_test.hpp"
#include "platform/mcp/testing/client_sessions.hpp"
#include "platform/mcp/testing/sample_server.hpp"
#include "tavren_agents/mcp/client/client_test_support.hpp"
#include "tavren_agents/mcp/client/persistent_session.hpp"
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
// while the test waits for it; it counts the DELETEs that reach it for each session it opened.
// Its first `refused` DELETEs are answered 503, as a gateway does while its server is not up; the
// later ones are held until those of `together` sessions are in (a server slow to answer, which a
// program that ends soon after reaching it meets before any DELETE is through), and answered
// `answer_after` seconds after they came. A second port takes the server's own down and brings it
// back, as the child asks: an outage, its sessions staying the server's meanwhile.
class DeleteWatchingServer {
 public:
  struct Answers {
    std::size_t refused = 0;
    std::size_t together = 0;
    double answer_after = 0;
  };

  explicit DeleteWatchingServer(Answers answers)
      : answers_(answers), work_(io_.get_executor()), endpoint_(*app_), control_(io_.get_executor()) {
    listen();
    control_.add_route({"POST", "/down", [this](net::ServerRequest&) -> host::Task<net::ServerResponse> {
                          co_await server_->stop();
                          server_.reset();
                          co_return net::ServerResponse::text("", 200);
                        }});
    control_.add_route({"POST", "/up", [this](net::ServerRequest&) -> host::Task<net::ServerResponse> {
                          listen();
                          co_return net::ServerResponse::text("", 200);
                        }});
    control_.listen("127.0.0.1", 0);
    thread_ = std::thread([this] { io_.run(); });
  }
  DeleteWatchingServer(const DeleteWatchingServer&) = delete;
  DeleteWatchingServer& operator=(const DeleteWatchingServer&) = delete;
  ~DeleteWatchingServer() {
    boost::asio::post(io_, [this] {
      all_in_.set();
      endpoint_.close();
      host::co_spawn_detached(io_.get_executor(), [](DeleteWatchingServer& s) -> host::Task<void> {
        if (s.server_) co_await s.server_->stop();
        co_await s.control_.stop();
        s.work_.reset();
      }(*this));
    });
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  std::string control_url() const { return control_.base_url(); }
  // How many times the DELETE of each session the server opened reached it (refusals aside).
  std::map<std::string, int> deletes_by_session() {
    return net::testing::call_on(io_, [this] {
      std::map<std::string, int> out;
      for (const auto& id : opened_) out[id] = 0;
      for (const auto& [id, count] : arrived_) out[id] += count;
      return out;
    });
  }
  std::size_t sessions_ended() { return net::testing::call_on(io_, [this] { return ended_.size(); }); }

 private:
  // Listens, on the same port once it has one.
  void listen() {
    server_ = std::make_unique<net::HttpServer>(io_.get_executor());
    for (auto route : endpoint_.routes()) {
      route.on_stop = nullptr;  // a stop takes the connections down, not the sessions
      if (route.method == "POST") {
        route.handler = [this, inner = route.handler](net::ServerRequest& r) -> host::Task<net::ServerResponse> {
          const bool handshake = r.body.find("\"initialize\"") != std::string::npos;
          net::ServerResponse response = co_await inner(r);
          if (handshake)
            for (const auto& [name, value] : response.headers)
              if (name == "Mcp-Session-Id") opened_.insert(value);
          co_return response;
        };
      } else if (route.method == "DELETE") {
        route.handler = [this, inner = route.handler](net::ServerRequest& r) -> host::Task<net::ServerResponse> {
          if (++deletes_ <= answers_.refused) co_return net::ServerResponse::text("", 503);
          const std::string id = r.header("Mcp-Session-Id").value_or("");
          ++arrived_[id];
          if (arrived_.size() >= answers_.together) all_in_.set();
          co_await all_in_.wait();
          if (answers_.answer_after > 0) co_await host::sleep(answers_.answer_after);
          net::ServerResponse response = co_await inner(r);
          if (response.status == 200) ended_.insert(id);
          co_return response;
        };
      }
      server_->add_route(std::move(route));
    }
    server_->listen("127.0.0.1", port_);
    port_ = server_->port();
  }

  Answers answers_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::unique_ptr<::mcp::FastMCP> app_ = ::mcp::testing::make_sample_server();
  ::mcp::StreamableHttpServer endpoint_;
  std::unique_ptr<net::HttpServer> server_;
  net::HttpServer control_;
  std::uint16_t port_ = 0;
  std::size_t deletes_ = 0;
  std::set<std::string> opened_, ended_;
  std::map<std::string, int> arrived_;
  host::AsyncEvent all_in_;
  std::thread thread_;
};

// How the sessions before the next one are left: ended by their owners while a gateway answers
// their DELETEs 503, or given up while their server takes no connection at all.
enum class LeftIn { refused_deletes, outage };

host::Task<void> ask(const std::string& control_url, const std::string& what) {
  net::Request request;
  request.method = "POST";
  request.url = control_url + what;
  (void)co_await net::HttpClient().request(std::move(request));
}

// What the death test's child runs: `count` sessions are opened and left as `left` says, so
// that their DELETEs are kept; then one more session is opened the way a program's MCP client
// opens it, whose handshake tells that the server is back, and the program ends right after it,
// that session still open (its close is the exit's clean-up).
[[noreturn]] void leave_sessions_then_exit_after_the_next_handshake(const std::string& url, const std::string& control_url,
                                                                    LeftIn left, std::size_t count) {
  ::alarm(30);  // a process that does not end is killed, and fails the test instead of hanging it
  ::mcp::StreamableHttpParameters p;
  p.url = url;
  const bool done = run_on_sessions_loop_and_wait([=]() -> host::Task<void> {
    std::vector<::mcp::testing::OpenClientSession<::mcp::StreamableHttpClient>> open;
    for (std::size_t i = 0; i < count; ++i)
      open.push_back(co_await ::mcp::testing::open_client_session(::mcp::streamablehttp_client(p)));
    if (left == LeftIn::outage) {
      co_await ask(control_url, "/down");
      for (auto& session : open) {
        host::JsonObject args{{"message", "anyone?"}};
        (void)co_await error_of(session.session->call_tool("echo", std::move(args)));
      }
    }
    for (auto& session : open) co_await session.close();
    if (left == LeftIn::outage) co_await ask(control_url, "/up");
    // Never closed by the program: the exit closes it.
    static auto* const next = new std::shared_ptr<PersistentMCPSession>(std::make_shared<PersistentMCPSession>(
        "back", config_of(R"({"transport": "http", "url": ")" + url + R"("})")));
    co_await (*next)->initialize();
  });
  std::exit(done ? 0 : 3);
}

// DELETEs kept while their server was not up stay kept until the server has answered them: a
// program that ends right after its next handshake with that server, before they are through,
// sends them within its exit's clean-up beside the DELETE of the session it leaves open, and
// every session's DELETE reaches the server once.
TEST(TransportsDeathTest, DeletesKeptForAServerBackUpReachItOnceEachWhenTheProgramEndsSoonAfter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* what;
    LeftIn left;
    std::size_t count;
    DeleteWatchingServer::Answers answers;
  };
  const std::vector<Row> rows{
      {"10 ended while their DELETEs were refused, answered together", LeftIn::refused_deletes, 10, {.refused = 10, .together = 10}},
      {"10 given up in an outage, DELETEs answered after 0.2 s", LeftIn::outage, 10, {.answer_after = 0.2}},
      {"one given up in an outage, DELETEs answered at once", LeftIn::outage, 1, {}},
  };
  constexpr int kRuns = 4;  // the faults come and go with the timing of the exit
  for (std::size_t n = 0; n < rows.size() * kRuns; ++n) {
    const Row& row = rows[n / kRuns];
    SCOPED_TRACE(std::string(row.what) + ", run " + std::to_string(n % kRuns + 1));
    DeleteWatchingServer server(row.answers);
    // The child (this binary started again, the test with it) talks to the parent's server: each
    // run names it under a variable of its own, which the child finds set already.
    const std::string variable = "TAVREN_TEST_KEPT_DELETES_" + std::to_string(n);
    ::setenv((variable + "_URL").c_str(), server.url().c_str(), 0);
    ::setenv((variable + "_CONTROL").c_str(), server.control_url().c_str(), 0);
    const std::string url = std::getenv((variable + "_URL").c_str());
    const std::string control_url = std::getenv((variable + "_CONTROL").c_str());
    EXPECT_EXIT(leave_sessions_then_exit_after_the_next_handshake(url, control_url, row.left, row.count),
                ::testing::ExitedWithCode(0), "");
    const std::map<std::string, int> deletes = server.deletes_by_session();
    EXPECT_EQ(deletes.size(), row.count + 1);
    for (const auto& [id, count] : deletes) EXPECT_EQ(count, 1) << id;
    EXPECT_EQ(server.sessions_ended(), row.count + 1);
    ::unsetenv((variable + "_URL").c_str());
    ::unsetenv((variable + "_CONTROL").c_str());
  }
}

}  // namespace
}  // namespace tavren_agents::mcp::client
