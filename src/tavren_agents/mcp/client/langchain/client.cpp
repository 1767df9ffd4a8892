#include "tavren_agents/mcp/client/langchain/client.hpp"

#include "host/errors.hpp"
#include "platform/langchain_core/structured_tool.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::mcp::client::langchain {

namespace {

host::Logger& module_logger() {
  static host::Logger& l = utils::LoggerManager::instance().get_logger("tavren_agents.mcp.client.langchain.client");
  return l;
}

constexpr AdapterLogTexts TEXTS{
    .initialized = "LangchainMCPClient initialized with {} MCP tools available for conversion",
    .retrieved = "Retrieved {} total LangChain tools from {} servers",
    .cache_hit = "Using cached LangChain tools for server '{}'",
    .cached = "Cached {} LangChain tools for server '{}'",
    .cleanup_start = "Cleaning up LangchainMCPClient resources",
    .cleanup_error = "Error during base LangchainMCPClient cleanup: {}",
    .cleanup_end = "LangchainMCPClient cleanup complete",
};

}  // namespace

LangchainMCPClient::LangchainMCPClient(tavren_tools::MCPServerMap servers)
    : MCPAdapterClient(std::move(servers), module_logger(), TEXTS) {}

langchain_core::ToolPtr LangchainMCPClient::_process_tool(const ::mcp::Tool& tool, const std::string& server_name) {
  langchain_core::StructuredTool::Options options;
  options.name = tool.name;
  options.description = tool.description.value_or("");
  options.args_schema = tool.inputSchema;
  // The schema tells the model what to send; applying it is the server's: the arguments go to the
  // server unchanged, neither checked nor completed with its defaults, and the schema is kept as
  // listed (a dialect of the server's own, "float" types or draft 3's "required": true, costs
  // neither this tool nor the server's others).
  options.check_args = false;
  // The lambda only forwards: the values the call needs travel as the coroutine's own parameters.
  options.coroutine = [this, owner = owner(), alive = lifetime(), server_name, tool_name = tool.name](
                           host::JsonObject args, const langchain_core::ToolRunContext&) {
    std::shared_ptr<const void> held = owner.lock();
    if (alive.expired()) throw host::RuntimeError(gone_message(tool_name));
    return call_holding(std::move(held), call_mcp_tool(server_name, tool_name, std::move(args)));
  };
  options.response_format = "content_and_artifact";
  if (tool.annotations) options.metadata = tool.annotations->model_dump();
  return langchain_core::StructuredTool::from_function(std::move(options));
}

host::Task<langchain_core::ToolOutput> LangchainMCPClient::call_mcp_tool(std::string server_name,
                                                                         std::string tool_name,
                                                                         host::JsonObject arguments) {
  auto result = co_await call_tool(std::move(server_name), std::move(tool_name), std::move(arguments));
  co_return _convert_call_tool_result(result);
}

langchain_core::ToolOutput LangchainMCPClient::_convert_call_tool_result(const ::mcp::CallToolResult& result) {
  host::JsonArray texts;
  host::JsonArray others;
  for (const auto& item : result.content) {
    if (const auto* text = std::get_if<::mcp::TextContent>(&item))
      texts.emplace_back(text->text);
    else
      others.emplace_back(::mcp::to_json(item));
  }
  host::Json content = texts.empty() ? host::Json("") : texts.size() == 1 ? texts.front() : host::Json(std::move(texts));
  if (result.isError) throw langchain_core::ToolException(std::move(content));
  host::Json artifact = others.empty() ? host::Json(nullptr) : host::Json(std::move(others));
  return langchain_core::ToolOutput::content_and_artifact(std::move(content), std::move(artifact));
}

host::Task<langchain_core::Blob> LangchainMCPClient::_process_resource(tavren_tools::MCPResource resource) {
  std::string server_name = _determine_server_name_for_resource(resource);
  ResourceData read = co_await read_resource_data(std::move(server_name), resource.uri);
  langchain_core::BlobOptions options;
  options.mime_type = resource.mime_type;
  options.path = resource.uri;
  options.metadata = host::JsonObject{{"uri", resource.uri}};
  if (read.is_text) co_return langchain_core::Blob::from_data(std::move(read.data), std::move(options));
  co_return langchain_core::Blob::from_data(langchain_core::Bytes(read.data.begin(), read.data.end()), std::move(options));
}

void LangchainMCPClient::log_converted(const langchain_core::BaseTool& converted, const ::mcp::Tool& raw,
                                       const std::string& server_name) {
  logger().info("Converted MCP tool '{}' to LangChain tool '{}' for server '{}'", raw.name, converted.name,
                server_name);
}

}  // namespace tavren_agents::mcp::client::langchain
