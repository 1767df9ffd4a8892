// A small MCP server for the examples and tests: tools with a JSON Schema for their arguments,
// resources with a reader, served over stdio, SSE or streamable HTTP.
//
//   mcp::FastMCP app("weather");
//   app.tool("get_weather", "Current weather of a city",
//            {{"type", "object"},
//             {"properties", {{"city", {{"type", "string"}}}, {"unit", {{"enum", {"C", "F"}}}}}},
//             {"required", {"city"}}},
//            [](host::JsonObject args) -> host::Task<mcp::CallToolResult> {
//              co_return mcp::CallToolResult::text("Sunny in " + std::string(args.at("city").as_string()));
//            });
//   co_await app.run_stdio();
//
// Or, the way a server program is written: a port at construction, plain functions as tools,
// and one call that serves over the transport named on it.
//
//   mcp::FastMCPOptions options;
//   options.port = 8123;
//   mcp::FastMCP app("names", options);
//   app.add_tool("pick_name", "Pick a name.", {{"type", "object"}, {"properties", host::JsonObject{}}},
//                [](const host::JsonObject&) { return std::string("Ada"); });
//   host::run_blocking(app.run("sse"));
//
// A tool whose handler throws answers with an error result ("Error executing tool <name>: ...");
// arguments that do not fit the schema answer with an error result naming every problem, and the
// handler is not called.
//
// Threads: register tools and resources before serving; the sessions of one server run on its
// loop. run() with a network transport handles the process's SIGINT and SIGTERM: one server per
// process serves that way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/mcp/server_session.hpp"
#include "platform/mcp/streams.hpp"
#include "platform/mcp/types.hpp"

namespace net {
struct Route;
class HttpServer;
}  // namespace net

namespace mcp {

using ToolHandler = std::function<host::Task<CallToolResult>(host::JsonObject arguments)>;
using ResourceReader = std::function<host::Task<std::vector<ResourceContents>>()>;
// A plain function served as a tool: its text is the tool's text result.
using TextToolFunction = std::function<std::string(const host::JsonObject& arguments)>;

struct FastMCPOptions {
  std::string version = "1.0.0";
  std::optional<std::string> instructions;
  // Items per page of tools/list and resources/list; 0 lists everything at once.
  std::size_t page_size = 0;
  // Where run() listens with a network transport.
  std::string host = "127.0.0.1";
  std::uint16_t port = 8000;
  // Seconds run() lets the calls in progress answer once a stop signal has come, before it cuts
  // them off.
  double shutdown_timeout = 2.0;
};

class FastMCP : public RequestHandler {
 public:
  explicit FastMCP(std::string name, FastMCPOptions options = {});
  ~FastMCP() override;

  const std::string& name() const noexcept { return name_; }

  // A tool with the name, description, schema and annotations of `tool`. A second tool of the
  // same name replaces the first.
  void add_tool(Tool tool, ToolHandler handler);
  void tool(std::string name, std::string description, host::JsonObject input_schema, ToolHandler handler);
  // A plain function as a tool; what it throws becomes the tool's error result.
  void add_tool(std::string name, std::string description, host::JsonObject input_schema, TextToolFunction function);
  void add_resource(Resource resource, ResourceReader reader);
  // A text resource whose reader returns its text.
  void resource(std::string uri, std::string name, std::string description, std::string mime_type,
                std::function<host::Task<std::string>()> read_text);

  std::vector<Tool> tools() const;
  std::vector<Resource> resources() const;

  // One session over the given streams, until the read stream ends.
  host::Task<void> serve(std::shared_ptr<ReadStream> read, std::shared_ptr<WriteStream> write);
  // One session on this process's standard input and output, until standard input ends.
  host::Task<void> run_stdio();
  // Listens on `host`:`port` (0: any free port) with the routes of `transport` ("sse" or
  // "streamable-http") and serves until cancelled, then ends the sessions at once; `on_listening`
  // learns the port.
  host::Task<void> run_http(std::string transport, std::string host = "127.0.0.1", std::uint16_t port = 0,
                            std::function<void(std::uint16_t)> on_listening = {});

  // The whole of a server program: serves over `transport`. "stdio" on this process's standard
  // input and output, until it ends or the call is cancelled. "sse" or "streamable-http" (also
  // "http") on the options' host and port: prints "listening on http://<host>:<port><path>" on
  // standard output once it listens, serves until the process gets SIGINT or SIGTERM (taken over
  // from whatever the process inherited, SIGINT ignored included), then stops: it takes no more
  // requests, lets the calls in progress answer (within the options' shutdown_timeout), ends the
  // sessions and returns. host::ValueError for another transport.
  host::Task<void> run(std::string transport);

  host::Task<host::JsonObject> handle_request(std::string_view method, const host::JsonObject& params) override;

 private:
  host::Task<host::JsonObject> call_tool(const host::JsonObject& params);
  host::Task<host::JsonObject> read_resource(const host::JsonObject& params);
  host::JsonObject initialize(const host::JsonObject& params) const;
  template <class Item>
  host::JsonObject page(const std::vector<Item>& items, std::string_view key, const host::JsonObject& params) const;

  std::string name_;
  FastMCPOptions options_;
  std::vector<Tool> tools_;
  std::vector<ToolHandler> tool_handlers_;
  std::vector<Resource> resources_;
  std::vector<ResourceReader> resource_readers_;
};

}  // namespace mcp
