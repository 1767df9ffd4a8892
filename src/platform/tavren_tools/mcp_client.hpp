// The base MCP client of the tools library: it keeps the server map it is given, in order.
//
// Threads: the server map is fixed at construction and only read, from any thread.
#pragma once

#include <string_view>

#include "platform/tavren_tools/mcp_configuration.hpp"

namespace tavren_tools {

class MCPClient {
 public:
  explicit MCPClient(MCPServerMap servers) : servers_(std::move(servers)) {}
  virtual ~MCPClient() = default;

  const MCPServerMap& servers() const noexcept { return servers_; }
  // The configuration of `name`, or nullptr when no such server is configured (exact match).
  const MCPConfiguration* find_server(std::string_view name) const;
  bool has_server(std::string_view name) const { return find_server(name) != nullptr; }

 private:
  MCPServerMap servers_;
};

}  // namespace tavren_tools
