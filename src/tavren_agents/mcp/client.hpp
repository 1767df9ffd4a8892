// The MCP client package: the base client and the two framework adapters, all three named in
// tavren_agents::mcp::client.
#pragma once

#include "tavren_agents/mcp/client/base_mcp_client.hpp"
#include "tavren_agents/mcp/client/google_adk.hpp"
#include "tavren_agents/mcp/client/langchain.hpp"

namespace tavren_agents::mcp::client {

using google_adk::GoogleADKMCPClient;
using langchain::LangchainMCPClient;

}  // namespace tavren_agents::mcp::client
