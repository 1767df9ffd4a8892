// The LangChain adapter: every tool of the configured MCP servers as a structured tool whose
// result is (content, artifact), and MCP resources as blobs.
//
// A converted tool keeps the MCP tool's name and schema, calls the server that listed it over that
// server's persistent session, and raises ToolException for an MCP error result. It refers to
// this client: keep the client alive for as long as its tools may run.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/langchain_core/base_tool.hpp"
#include "platform/langchain_core/blob.hpp"
#include "tavren_agents/mcp/client/adapter_client.hpp"

namespace tavren_agents::mcp::client::langchain {

class LangchainMCPClient : public MCPAdapterClient<langchain_core::ToolPtr> {
 public:
  explicit LangchainMCPClient(tavren_tools::MCPServerMap servers);

  virtual std::string_view class_name() const noexcept { return "LangchainMCPClient"; }

  // A new StructuredTool for one MCP tool of `server_name`.
  langchain_core::ToolPtr _process_tool(const ::mcp::Tool& tool, const std::string& server_name) override;
  // Reads the resource now (within RESOURCE_FETCH_TIMEOUT seconds) from the server its
  // annotations name, or the first one; raises on every failure.
  host::Task<langchain_core::Blob> _process_resource(tavren_tools::MCPResource resource);
  // (content, artifact): no text gives "", one text that text, more the list of texts; the
  // artifact is the list of the other items (MCP wire form), or null when there are none.
  // ToolException with that content for an error result.
  static langchain_core::ToolOutput _convert_call_tool_result(const ::mcp::CallToolResult& result);

  const std::map<std::string, std::vector<langchain_core::ToolPtr>>& _langchain_tools_cache() const noexcept {
    return tools_cache_;
  }

 protected:
  void log_converted(const langchain_core::BaseTool& converted, const ::mcp::Tool& raw,
                     const std::string& server_name) override;

 private:
  host::Task<langchain_core::ToolOutput> call_mcp_tool(std::string server_name, std::string tool_name,
                                                       host::JsonObject arguments);
};

}  // namespace tavren_agents::mcp::client::langchain
