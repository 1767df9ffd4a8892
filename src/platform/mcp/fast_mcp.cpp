#include "platform/mcp/fast_mcp.hpp"

#include <algorithm>

#include "host/errors.hpp"
#include "host/logging.hpp"
#include "platform/mcp/pipe_io.hpp"
#include "platform/mcp/protocol.hpp"
#include "platform/mcp/schema_check.hpp"


namespace mcp {

namespace {

constexpr int RESOURCE_NOT_FOUND = -32002;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

FastMCP::FastMCP(std::string name, FastMCPOptions options) : name_(std::move(name)), options_(std::move(options)) {}

FastMCP::~FastMCP() = default;

void FastMCP::add_tool(Tool tool, ToolHandler handler) {
  auto it = std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.name == tool.name; });
  if (it != tools_.end()) {
    auto index = static_cast<std::size_t>(it - tools_.begin());
    tools_[index] = std::move(tool);
    tool_handlers_[index] = std::move(handler);
    return;
  }
  tools_.push_back(std::move(tool));
  tool_handlers_.push_back(std::move(handler));
}

void FastMCP::tool(std::string name, std::string description, host::JsonObject input_schema, ToolHandler handler) {
  Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.inputSchema = std::move(input_schema);
  add_tool(std::move(t), std::move(handler));
}

namespace {

// A free coroutine that owns its copy of the function: a call keeps running even when the tool is
// replaced meanwhile.
host::Task<CallToolResult> call_text_function(TextToolFunction function, host::JsonObject arguments) {
  co_return CallToolResult::text(function(arguments));
}

}  // namespace

void FastMCP::add_tool(std::string name, std::string description, host::JsonObject input_schema,
                       TextToolFunction function) {
  auto handler = [function = std::move(function)](host::JsonObject arguments) {
    return call_text_function(function, std::move(arguments));
  };
  tool(std::move(name), std::move(description), std::move(input_schema), std::move(handler));
}

void FastMCP::add_resource(Resource resource, ResourceReader reader) {
  auto it = std::find_if(resources_.begin(), resources_.end(),
                         [&](const Resource& r) { return r.uri == resource.uri; });
  if (it != resources_.end()) {
    auto index = static_cast<std::size_t>(it - resources_.begin());
    resources_[index] = std::move(resource);
    resource_readers_[index] = std::move(reader);
    return;
  }
  resources_.push_back(std::move(resource));
  resource_readers_.push_back(std::move(reader));
}

void FastMCP::resource(std::string uri, std::string name, std::string description, std::string mime_type,
                       std::function<host::Task<std::string>()> read_text) {
  Resource r;
  r.uri = uri;
  r.name = std::move(name);
  r.description = std::move(description);
  r.mimeType = mime_type;
  add_resource(std::move(r), [uri, mime_type, read_text = std::move(read_text)]() -> host::Task<std::vector<ResourceContents>> {
    std::vector<ResourceContents> out;
    std::string text = co_await read_text();
    out.push_back(TextResourceContents{uri, mime_type, std::move(text), {}});
    co_return out;
  });
}

std::vector<Tool> FastMCP::tools() const { return tools_; }
std::vector<Resource> FastMCP::resources() const { return resources_; }

host::JsonObject FastMCP::initialize(const host::JsonObject& params) const {
  std::string requested = host::get_string(params, "protocolVersion");
  InitializeResult result;
  result.protocolVersion = is_supported_protocol_version(requested) ? requested : std::string(LATEST_PROTOCOL_VERSION);
  if (!tools_.empty()) result.capabilities.tools = host::JsonObject{{"listChanged", false}};
  if (!resources_.empty())
    result.capabilities.resources = host::JsonObject{{"subscribe", false}, {"listChanged", false}};
  result.serverInfo.name = name_;
  result.serverInfo.version = options_.version;
  result.instructions = options_.instructions;
  return result.to_json();
}

template <class Item>
host::JsonObject FastMCP::page(const std::vector<Item>& items, std::string_view key,
                               const host::JsonObject& params) const {
  std::size_t start = 0;
  if (const host::Json* cursor = host::find(params, "cursor"); cursor && !cursor->is_null()) {
    std::string text(host::as_string_view(*cursor));
    bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || text.size() > 9 || std::stoul(text) > items.size())
      throw McpError(ErrorCode::INVALID_PARAMS, "Invalid cursor");
    start = std::stoul(text);
  }
  std::size_t end = options_.page_size ? std::min(items.size(), start + options_.page_size) : items.size();
  host::JsonArray list;
  for (std::size_t i = start; i < end; ++i) list.push_back(items[i].to_json());
  host::JsonObject out{{key, std::move(list)}};
  if (end < items.size()) out["nextCursor"] = std::to_string(end);
  return out;
}

host::Task<host::JsonObject> FastMCP::call_tool(const host::JsonObject& params) {
  const host::Json* name_value = host::find(params, "name");
  if (!name_value || !name_value->is_string()) throw McpError(ErrorCode::INVALID_PARAMS, "Missing tool name");
  std::string name(name_value->as_string());
  host::JsonObject arguments;
  if (const host::Json* args = host::find(params, "arguments"); args && !args->is_null()) {
    if (!args->is_object()) throw McpError(ErrorCode::INVALID_PARAMS, "Tool arguments must be an object");
    arguments = args->as_object();
  }
  auto it = std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.name == name; });
  if (it == tools_.end()) throw McpError(ErrorCode::INVALID_PARAMS, "Unknown tool: " + clipped(name));
  // The handler is copied: a tool replaced meanwhile must not pull it from under a running call.
  ToolHandler handler = tool_handlers_[static_cast<std::size_t>(it - tools_.begin())];
  auto problems = check_against_schema(it->inputSchema, arguments);
  if (!problems.empty()) {
    const std::size_t more = problems.size() > kProblemsListed ? problems.size() - kProblemsListed : 0;
    problems.resize(problems.size() - more);
    std::string text = "Invalid arguments for tool " + name + ": " + join(problems, "; ");
    if (more > 0) text += "; and " + std::to_string(more) + " more";
    co_return CallToolResult::text(std::move(text), true).to_json();
  }
  // A tool is a user's code, which may throw anything; a cancellation goes through.
  std::string failure;
  try {
    co_return (co_await handler(std::move(arguments))).to_json();
  } catch (...) {
    failure = host::current_error_message();
  }
  co_return CallToolResult::text("Error executing tool " + name + ": " + failure, true).to_json();
}

host::Task<host::JsonObject> FastMCP::read_resource(const host::JsonObject& params) {
  std::string uri = host::get_string(params, "uri");
  auto it = std::find_if(resources_.begin(), resources_.end(), [&](const Resource& r) { return r.uri == uri; });
  if (it == resources_.end()) throw McpError(RESOURCE_NOT_FOUND, "Resource not found: " + clipped(uri));
  ResourceReader reader = resource_readers_[static_cast<std::size_t>(it - resources_.begin())];
  ReadResourceResult result;
  try {
    result.contents = co_await reader();
  } catch (...) {
    throw McpError(ErrorCode::INTERNAL_ERROR, "Error reading resource " + uri + ": " + host::current_error_message());
  }
  co_return result.to_json();
}

host::Task<host::JsonObject> FastMCP::handle_request(std::string_view method, const host::JsonObject& params) {
  if (method == "initialize") co_return initialize(params);
  if (method == "ping") co_return host::JsonObject{};
  if (method == "tools/list") co_return page(tools_, "tools", params);
  if (method == "tools/call") co_return co_await call_tool(params);
  if (method == "resources/list") co_return page(resources_, "resources", params);
  if (method == "resources/read") co_return co_await read_resource(params);
  if (method == "resources/templates/list") co_return host::JsonObject{{"resourceTemplates", host::JsonArray{}}};
  throw McpError(ErrorCode::METHOD_NOT_FOUND, "Method not found");
}

host::Task<void> FastMCP::serve(std::shared_ptr<ReadStream> read, std::shared_ptr<WriteStream> write) {
  co_await serve_session(*this, std::move(read), std::move(write));
}

host::Task<void> FastMCP::run_stdio() {
  auto streams = open_stdio_streams();
  co_await serve(streams.read, streams.write);
}

}  // namespace mcp
