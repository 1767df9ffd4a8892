#include "platform/tavren_tools/mcp_client.hpp"

namespace tavren_tools {

const MCPConfiguration* MCPClient::find_server(std::string_view name) const {
  for (const auto& [server, config] : servers_)
    if (server == name) return &config;
  return nullptr;
}

}  // namespace tavren_tools
