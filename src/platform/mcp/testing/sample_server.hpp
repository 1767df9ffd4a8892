// A FastMCP server with a few tools and a resource, shared by the transport tests.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "host/task.hpp"
#include "platform/mcp/fast_mcp.hpp"

namespace mcp::testing {

// Builds a new server on each call and hands its ownership to the caller. The handlers capture
// nothing, so two servers made here share no state through them. Each tool pairs a JSON schema of
// its arguments with a coroutine that runs per call.
inline std::unique_ptr<FastMCP> make_sample_server(FastMCPOptions options = {}) {
  auto app = std::make_unique<FastMCP>("sample", std::move(options));
  app->tool("echo", "Echoes the message",
            host::JsonObject{{"type", "object"},
                             {"properties", {{"message", {{"type", "string"}}}}},
                             {"required", {"message"}}},
            [](host::JsonObject args) -> host::Task<CallToolResult> {
              co_return CallToolResult::text("Echo: " + std::string(args.at("message").as_string()));
            });
  app->tool("add", "Adds two numbers",
            host::JsonObject{{"type", "object"},
                             {"properties", {{"a", {{"type", "number"}}}, {"b", {{"type", "number"}}}}},
                             {"required", {"a", "b"}}},
            [](host::JsonObject args) -> host::Task<CallToolResult> {
              double sum = args.at("a").to_number<double>() + args.at("b").to_number<double>();
              // The cast drops the fraction toward zero: 2 and 3 give "5", while 1.5 and 2.25 give
              // "3".
              co_return CallToolResult::text(std::to_string(static_cast<long long>(sum)));
            });
  app->tool("convert_temperature", "Converts a temperature to the other scale",
            host::JsonObject{{"type", "object"},
                             {"properties",
                              {{"value", {{"type", "number"}}},
                               {"unit", {{"type", "string"}, {"enum", {"C", "F"}}, {"description", "Scale of the value"}}}}},
                             {"required", {"value", "unit"}}},
            [](host::JsonObject args) -> host::Task<CallToolResult> {
              double v = args.at("value").to_number<double>();
              bool celsius = args.at("unit").as_string() == "C";
              // A unit other than "C" is taken as Fahrenheit. As v is a double, the divisions keep
              // their fractions: 100 C gives 212.0 F, and 50 F gives 10.0 C.
              double converted = celsius ? v * 9 / 5 + 32 : (v - 32) * 5 / 9;
              char text[64];
              // The label is the scale converted to, not the one passed in. A huge value is cut at
              // 63 characters, losing its unit rather than overrunning the buffer.
              std::snprintf(text, sizeof(text), "%.1f %s", converted, celsius ? "F" : "C");
              co_return CallToolResult::text(text);
            });
  app->tool("fail", "Always fails", host::JsonObject{{"type", "object"}},
            [](host::JsonObject) -> host::Task<CallToolResult> {
              throw host::RuntimeError("this tool fails");
              // Never reached, but a co_return in the body is what makes this lambda a coroutine,
              // so the exception travels through the task instead of leaving the call itself.
              co_return CallToolResult{};
            });
  app->tool("sleep", "Sleeps for a while",
            host::JsonObject{{"type", "object"}, {"properties", {{"seconds", {{"type", "number"}}}}}},
            [](host::JsonObject args) -> host::Task<CallToolResult> {
              co_await host::sleep(args.at("seconds").to_number<double>());
              co_return CallToolResult::text("slept");
            });
  app->resource("test://greeting", "greeting", "A greeting", "text/plain",
                []() -> host::Task<std::string> { co_return "Hello from the sample server"; });
  return app;
}

}  // namespace mcp::testing
