#include "tavren_agents/mcp/client/transports.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "net/http_client.hpp"
#include "platform/mcp/streamable_http_client.hpp"
#include "platform/mcp/testing/async_test.hpp"
#include "platform/mcp/testing/client_sessions.hpp"
#include "platform/mcp/testing/delete_watching_server.hpp"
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

// How the sessions before the next one are left: ended by their owners while a gateway answers
// their DELETEs 503, or given up while their server takes no connection at all.
enum class LeftIn { refused_deletes, outage };

host::Task<void> ask(const std::string& control_url, const std::string& what) {
  net::Request request;
  request.method = "POST";
  request.url = control_url + what;
  (void)co_await net::HttpClient().request(std::move(request));
}

// What follows the sessions left in the death test's child: nothing (their server stays away), or
// one more session once their server is back, left open (its close is the exit's clean-up) or
// closed by the program.
enum class Next { none, left_open, closed };

// What the death test's child runs: `count` sessions are opened and left as `left` says, so
// that their DELETEs are kept; then one more session is opened the way a program's MCP client
// opens it, whose handshake tells that the server is back, and the program ends right after it,
// as `next` says.
[[noreturn]] void leave_sessions_then_exit(const std::string& url, const std::string& control_url, LeftIn left,
                                           std::size_t count, Next next) {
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
    if (next == Next::none) co_return;
    if (left == LeftIn::outage) co_await ask(control_url, "/up");
    static auto* const session = new std::shared_ptr<PersistentMCPSession>(std::make_shared<PersistentMCPSession>(
        "back", config_of(R"({"transport": "http", "url": ")" + url + R"("})")));
    co_await (*session)->initialize();
    if (next == Next::closed) co_await (*session)->disconnect();
  });
  std::exit(done ? 0 : 3);
}

// DELETEs kept while their server was not up stay kept until the server has answered them: a
// program that ends right after its next handshake with that server, before they are through,
// sends them within its exit's clean-up beside the DELETE of the session it leaves open (or has
// just closed), and every session's DELETE reaches the server once.
TEST(TransportsDeathTest, DeletesKeptForAServerBackUpReachItOnceEachWhenTheProgramEndsSoonAfter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* what;
    LeftIn left;
    std::size_t count;
    ::mcp::testing::DeleteWatchingServer::Answers answers;
    Next next = Next::left_open;
  };
  const std::vector<Row> rows{
      {"10 ended while their DELETEs were refused, answered together", LeftIn::refused_deletes, 10, {.refused = 10, .together = 10}},
      {"10 given up in an outage, DELETEs answered after 0.2 s", LeftIn::outage, 10, {.answer_after = 0.2}},
      {"one given up in an outage, DELETEs answered at once", LeftIn::outage, 1, {}},
      {"one given up in an outage, the next closed by the program", LeftIn::outage, 1, {}, Next::closed},
      {"51 ended while their DELETEs were refused, answered once all are in", LeftIn::refused_deletes, 51,
       {.refused = 51, .together = 52}},
  };
  constexpr int kRuns = 4;  // the faults come and go with the timing of the exit
  for (std::size_t n = 0; n < rows.size() * kRuns; ++n) {
    const Row& row = rows[n / kRuns];
    SCOPED_TRACE(std::string(row.what) + ", run " + std::to_string(n % kRuns + 1));
    ::mcp::testing::DeleteWatchingServer server(row.answers);
    // The child (this binary started again, the test with it) talks to the parent's server: each
    // run names it under a variable of its own, which the child finds set already.
    const std::string variable = "TAVREN_TEST_KEPT_DELETES_" + std::to_string(n);
    ::setenv((variable + "_URL").c_str(), server.url().c_str(), 0);
    ::setenv((variable + "_CONTROL").c_str(), server.control_url().c_str(), 0);
    const std::string url = std::getenv((variable + "_URL").c_str());
    const std::string control_url = std::getenv((variable + "_CONTROL").c_str());
    EXPECT_EXIT(leave_sessions_then_exit(url, control_url, row.left, row.count, row.next), ::testing::ExitedWithCode(0), "");
    const std::map<std::string, int> deletes = server.deletes_by_session();
    EXPECT_EQ(deletes.size(), row.count + 1);
    for (const auto& [id, count] : deletes) EXPECT_EQ(count, 1) << id;
    EXPECT_EQ(server.sessions_ended(), row.count + 1);
    ::unsetenv((variable + "_URL").c_str());
    ::unsetenv((variable + "_CONTROL").c_str());
  }
}

// DELETEs kept for a server that is not back by the program's exit cannot be sent: the exit says
// in one line how many sessions stay open there, and at which servers, named without their user
// part and with their query values hidden.
TEST(TransportsDeathTest, DeletesLeftUnsentAtTheExitAreSaidInOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    std::size_t sessions;
    std::string credentials;  // the user part the URL is given with
    std::string query;
    std::string said;  // before the server's address and ")"
  };
  const std::vector<Row> rows{
      {3, "", "",
       "3 sessions stay open at their servers until they expire: their DELETEs could not reach them before the "
       "program's exit ("},
      {1, "user:pw@", "?key=secret",
       "1 session stays open at its server until it expires: its DELETE could not reach it before the program's "
       "exit ("},
  };
  for (std::size_t n = 0; n < rows.size(); ++n) {
    const Row& row = rows[n];
    SCOPED_TRACE(row.said);
    ::mcp::testing::DeleteWatchingServer server({});
    const std::string variable = "TAVREN_TEST_UNSENT_DELETES_" + std::to_string(n);
    std::string given = server.url();
    given.insert(given.find("//") + 2, row.credentials);
    ::setenv((variable + "_URL").c_str(), (given + row.query).c_str(), 0);
    ::setenv((variable + "_CONTROL").c_str(), server.control_url().c_str(), 0);
    const std::string url = std::getenv((variable + "_URL").c_str());
    const std::string control_url = std::getenv((variable + "_CONTROL").c_str());
    const std::string shown = server.url() + (row.query.empty() ? "" : "?key=***");
    EXPECT_EXIT(leave_sessions_then_exit(url, control_url, LeftIn::outage, row.sessions, Next::none),
                ::testing::ExitedWithCode(0),
                ::mcp::testing::says(row.said + shown + ")", 1, {"pw@", "secret"}));
    ::unsetenv((variable + "_URL").c_str());
    ::unsetenv((variable + "_CONTROL").c_str());
  }
}

}  // namespace
}  // namespace tavren_agents::mcp::client
