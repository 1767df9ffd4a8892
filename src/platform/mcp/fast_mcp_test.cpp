#include "platform/mcp/fast_mcp.hpp"

#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "platform/mcp/client_session.hpp"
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
