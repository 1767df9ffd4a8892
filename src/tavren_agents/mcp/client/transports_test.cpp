#include "tavren_agents/mcp/client/transports.hpp"

#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "platform/mcp/testing/async_test.hpp"
#include "tavren_agents/mcp/client/client_test_support.hpp"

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

TEST(Transports, LoggedUrlsCarryNoCredentialsOrQuery) {
  EXPECT_EQ(url_for_log("https://user:pw@h:1/p/sse?token=abc#f"), "https://h:1/p/sse");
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
              std::vector<std::string>{"Attempting SSE connection to http://127.0.0.1:1/sse with headers: ['Authorization']"});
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

}  // namespace
}  // namespace tavren_agents::mcp::client
