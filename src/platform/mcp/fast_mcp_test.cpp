#include "platform/mcp/fast_mcp.hpp"

#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "host/testing/thrown_kinds.hpp"
#include "platform/mcp/client_session.hpp"
#include "platform/mcp/server_session.hpp"
#include "platform/mcp/testing/async_test.hpp"
#include "platform/mcp/testing/tool_result_text.hpp"

namespace mcp {
namespace {

using testing::error_of;
using testing::is_error;
using testing::run_async;

using testing::text_of;

TEST(FastMCPTest, PlainFunctionsServeAsToolsAndTheirFailuresAsErrorResults) {
  run_async([]() -> host::Task<void> {
    FastMCP app("Plain");
    host::JsonObject schema{{"type", "object"},
                            {"properties", {{"day", {{"type", "string"}}}}},
                            {"required", {"day"}}};
    app.add_tool("forecast", "Forecast of a day.", schema, [](const host::JsonObject& args) {
      const std::string day(args.at("day").as_string());
      if (day != "monday") throw host::KeyError("'" + day + "'");
      return std::string("Sunny on " + day);
    });
    MemoryStreams streams = create_memory_streams();
    ClientSession client(streams.client_read, streams.client_write);
    auto server = host::create_task(app.serve(streams.server_read, streams.server_write));
    co_await client.enter();

    host::JsonObject monday{{"day", "monday"}};
    CallToolResult found = co_await client.call_tool("forecast", std::move(monday));
    EXPECT_FALSE(found.isError);
    EXPECT_EQ(text_of(found), "Sunny on monday");

    host::JsonObject friday{{"day", "Friday"}};
    CallToolResult missing = co_await client.call_tool("forecast", std::move(friday));
    EXPECT_TRUE(missing.isError);
    EXPECT_NE(text_of(missing).find("Friday"), std::string::npos);

    co_await client.exit();
    co_await server.result();
  });
}

// A handler that fails every request with `raise`, as a user's own server may.
class ThrowingHandler : public RequestHandler {
 public:
  explicit ThrowingHandler(std::function<void()> raise) : raise_(std::move(raise)) {}
  host::Task<host::JsonObject> handle_request(std::string_view, const host::JsonObject&) override {
    raise_();
    co_return host::JsonObject{};
  }

 private:
  std::function<void()> raise_;
};

// A tool, a resource or a request handler a user hands the server may throw anything: the client
// is answered at once (an error result for the tool, an error reply otherwise), never left to its
// time-out.
TEST(FastMCPTest, WhateverUserCodeThrowsTheClientIsAnswered) {
  for (const auto& kind :
       host::testing::an_error_and_an_int([] { throw host::RuntimeError("plain failure"); }, "plain failure")) {
    SCOPED_TRACE(kind.name);
    run_async([&kind]() -> host::Task<void> {
      FastMCP app("Throwing");
      app.tool("fails", "Fails.", host::JsonObject{{"type", "object"}},
               [raise = kind.raise](host::JsonObject) -> host::Task<CallToolResult> {
                 raise();
                 co_return CallToolResult{};
               });
      app.resource("test://fails", "fails", "Fails.", "text/plain", [raise = kind.raise]() -> host::Task<std::string> {
        raise();
        co_return std::string();
      });
      ThrowingHandler handler(kind.raise);
      MemoryStreams app_streams = create_memory_streams();
      MemoryStreams handler_streams = create_memory_streams();
      // Bounded, so that a request left unanswered fails here with a time-out.
      ClientSessionOptions bounded{.read_timeout = 5.0};
      ClientSession app_client(app_streams.client_read, app_streams.client_write, bounded);
      ClientSession handler_client(handler_streams.client_read, handler_streams.client_write, bounded);
      auto app_server = host::create_task(app.serve(app_streams.server_read, app_streams.server_write));
      auto handler_server =
          host::create_task(serve_session(handler, handler_streams.server_read, handler_streams.server_write));
      co_await app_client.enter();
      co_await handler_client.enter();

      CallToolResult result = co_await app_client.call_tool("fails", {});
      EXPECT_TRUE(result.isError);
      EXPECT_EQ(text_of(result), "Error executing tool fails: " + kind.text);

      std::string message;
      std::exception_ptr unread = co_await error_of(app_client.read_resource("test://fails"));
      EXPECT_TRUE(is_error<McpError>(unread, &message));
      EXPECT_EQ(message, "Error reading resource test://fails: " + kind.text);

      std::exception_ptr refused = co_await error_of(handler_client.send_ping());
      EXPECT_TRUE(is_error<McpError>(refused, &message));
      EXPECT_EQ(message, kind.text);

      co_await app_client.exit();
      co_await handler_client.exit();
      co_await app_server.result();
      co_await handler_server.result();
    });
  }
}

TEST(FastMCPTest, RunRefusesAnUnknownTransportAndDefaultsToPort8000) {
  FastMCP app("Ports");
  EXPECT_EQ(FastMCPOptions{}.port, 8000);
  run_async([&]() -> host::Task<void> {
    std::exception_ptr error = co_await error_of(app.run("carrier-pigeon"));
    std::string message;
    EXPECT_TRUE(is_error<host::ValueError>(error, &message));
    EXPECT_EQ(message, "Unknown transport: carrier-pigeon");
  });
}

}  // namespace
}  // namespace mcp
