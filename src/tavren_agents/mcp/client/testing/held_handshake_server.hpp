// An MCP server in this process over streamable HTTP whose handshake can be held: for the MCP
// client core's tests that need a set-up to wait at a point they choose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/sync.hpp"
#include "host/task.hpp"
#include "platform/mcp/fast_mcp.hpp"
#include "platform/tavren_tools/mcp_configuration.hpp"

namespace tavren_agents::mcp::client::testing {

// An MCP server in this process over streamable HTTP whose handshake, when `hold` is set, waits
// until the test opens it.
class HeldHandshakeServer : public ::mcp::FastMCP {
 public:
  explicit HeldHandshakeServer(std::string name) : FastMCP(name) {
    tool("ping_" + name, "Answers pong", host::JsonObject{{"type", "object"}},
         [](host::JsonObject) -> host::Task<::mcp::CallToolResult> { co_return ::mcp::CallToolResult::text("pong"); });
  }

  host::Task<void> start() {
    host::AsyncEvent listening;
    running_ = host::create_task(run_http("streamable-http", "127.0.0.1", 0, [this, &listening](std::uint16_t p) {
      port_ = p;
      listening.set();
    }));
    co_await host::wait_for(listening.wait(), 10.0);
  }
  host::Task<void> stop() {
    open.set();
    running_->cancel();
    try {
      co_await running_->result();
    } catch (const host::CancelledError&) {
    }
  }
  std::uint16_t port() const { return port_; }
  tavren_tools::MCPConfiguration config() const {
    return tavren_tools::MCPConfiguration(host::JsonObject{
        {"url", "http://127.0.0.1:" + std::to_string(port_)}, {"transport", "streamable-http"}, {"max_retries", 1}});
  }

  host::Task<host::JsonObject> handle_request(std::string_view method, const host::JsonObject& params) override {
    std::string name(method);
    host::JsonObject arguments = params;
    if (hold && name == "initialize") {
      reached.set();
      co_await open.wait();
    }
    co_return co_await FastMCP::handle_request(name, arguments);
  }

  bool hold = false;
  host::AsyncEvent reached;  // the held handshake has arrived
  host::AsyncEvent open;

 private:
  std::optional<host::TaskHandle<void>> running_;
  std::uint16_t port_ = 0;
};

}  // namespace tavren_agents::mcp::client::testing
