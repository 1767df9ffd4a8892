#include "tavren_agents/mcp/client/google_adk/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "host/errors.hpp"
#include "net/testing/async_test.hpp"
#include "platform/mcp/testing/async_test.hpp"
#include "tavren_agents/mcp/client/testing/adapter_test_server.hpp"
#include "tavren_agents/mcp/client/client_test_support.hpp"

MCP_TESTING_SELF_SERVER();

namespace tavren_agents::mcp::client::google_adk {
namespace {

namespace adk = ::google_adk;
using ::mcp::testing::error_of;
using ::mcp::testing::is_error;
using ::mcp::testing::run_async;
using testing::LogCapture;
using testing::PidFile;

TEST(GoogleADKMCPClient, ConvertsACallResultIntoAStatusRecord) {
  const std::string image = R"({"type":"image","data":"iVBO","mimeType":"image/png"})";
  struct Case {
    std::string content;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"[]", R"({"status":"success","result":"Tool executed successfully"})"},
      {R"([{"type":"text","text":""}])", R"({"status":"success","result":""})"},
      {R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])", R"({"status":"success","result":["a","b"]})"},
      {"[" + image + R"(,{"type":"text","text":"a"}])",
       R"({"status":"success","result":"a","artifacts":[{"type":"image","data":"iVBO","mime_type":"image/png"}]})"},
      // Kinds that are neither image nor embedded resource are passed over.
      {R"([{"type":"audio","data":"AAAA","mimeType":"audio/wav"},)"
       R"({"type":"resource_link","uri":"test://l","name":"l"}])",
       R"({"status":"success","result":"Tool executed successfully"})"},
      {R"([{"type":"resource","resource":{"uri":"test://t","text":"inner"}},)"
       R"({"type":"resource","resource":{"uri":"test://b","blob":"AAE="}}])",
       R"({"status":"success","result":"Tool executed successfully","artifacts":[)"
       R"({"type":"resource","uri":"test://t","text":"inner"},{"type":"resource","uri":"test://b","text":null}]})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host::Json(GoogleADKMCPClient::_convert_call_tool_result(testing::call_result(c.content))),
              host::parse_json(c.expected))
        << c.content;

  struct ErrorCase {
    std::string content;
    std::string message;
  };
  std::vector<ErrorCase> errors = {
      {R"([{"type":"text","text":"not"},{"type":"text","text":"allowed"}])", "MCP tool execution failed: not allowed"},
      {"[" + image + "]", "MCP tool execution failed: "},
      {R"([{"type":"text","text":""},{"type":"text","text":"x"}])", "MCP tool execution failed:  x"},
  };
  for (const auto& c : errors) {
    try {
      GoogleADKMCPClient::_convert_call_tool_result(testing::call_result(c.content, true));
      ADD_FAILURE() << c.content;
    } catch (const host::RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

::mcp::Tool raw_tool(const std::string& json) { return ::mcp::Tool::from_json(host::parse_json(json)); }

TEST(GoogleADKMCPClient, BuildsAFunctionToolThatDeclaresTheMcpSchema) {
  GoogleADKMCPClient client(tavren_tools::MCPServerMap{});
  auto tool = client._process_tool(
      raw_tool(R"({"name":"get-sum","description":"","inputSchema":{"type":"object","properties":{"a":{"type":"number"}}}})"),
      "s1");
  EXPECT_EQ(tool->class_name(), "FunctionTool");
  EXPECT_EQ(tool->name, "get-sum");
  EXPECT_EQ(tool->description, "MCP tool: get-sum (from server: s1)");
  auto declaration = tool->_get_declaration();
  ASSERT_TRUE(declaration && declaration->parameters);
  EXPECT_EQ(host::Json(*declaration->parameters), host::parse_json(R"({"type":"object","properties":{"a":{"type":"number"}}})"));
  auto described = client._process_tool(raw_tool(R"({"name":"t","description":"Does t","inputSchema":{"type":"object"}})"), "");
  EXPECT_EQ(described->description, "Does t");
}

host::Task<host::Json> run(adk::ToolPtr tool, host::JsonObject args) { co_return co_await tool->run_async(std::move(args)); }

adk::ToolPtr named(const std::vector<adk::ToolPtr>& tools, const std::string& name) {
  for (const auto& t : tools)
    if (t->name == name) return t;
  throw host::KeyError(name);
}

TEST(GoogleADKMCPClient, ToolCallsAnswerEveryFailureWithAnErrorRecord) {
  run_async([]() -> host::Task<void> {
    auto server = co_await testing::AdapterTestServer::start();
    LogCapture logs;
    GoogleADKMCPClient client({{"fixture", server->config()}, {"other", server->config()}});
    const host::JsonObject no_args;
    auto tools = co_await client.get_tools("fixture");
    EXPECT_TRUE(logs.contains("Converted MCP tool 'mixed' to ADK FunctionTool for server 'fixture'"));
    EXPECT_EQ(client._adk_tools_cache().size(), 1u);

    auto mixed = co_await run(named(tools, "mixed"), no_args);
    EXPECT_EQ(mixed, host::parse_json(
                         R"({"status":"success","result":["a","b"],"artifacts":[)"
                         R"({"type":"image","data":")" + testing::TINY_PNG_BASE64 + R"(","mime_type":"image/png"},)"
                         R"({"type":"resource","uri":"test://t","text":"inner"},)"
                         R"({"type":"resource","uri":"test://b","text":null}]})"));
    host::JsonObject args{{"x", 1}, {"y", "text"}};
    auto echoed = co_await run(named(tools, "arguments"), args);
    EXPECT_EQ(echoed, host::parse_json(R"({"status":"success","result":"{\"x\":1,\"y\":\"text\"}"})"));
    // The listed schema is the server's to apply: arguments are neither checked nor completed.
    auto listed = ::mcp::Tool::from_json(host::parse_json(
        R"({"name":"arguments","inputSchema":{"type":"object","properties":{"city":{"type":"string"},)"
        R"("unit":{"type":"string","default":"celsius"}},"required":["city"]}})"));
    auto unchecked = co_await run(client._process_tool(listed, "fixture"), no_args);
    EXPECT_EQ(unchecked, host::parse_json(R"({"status":"success","result":"{}"})"));

    logs.clear();
    auto refused = co_await run(named(tools, "refuse"), no_args);
    EXPECT_EQ(refused, host::parse_json(R"({"status":"error","message":"MCP tool execution failed: not allowed"})"));
    EXPECT_EQ(logs.messages(host::LogLevel::ERROR),
              (std::vector<std::string>{"MCP tool 'refuse' execution failed: MCP tool execution failed: not allowed"}));
    auto silent = co_await run(named(tools, "refuse_silently"), no_args);
    EXPECT_EQ(silent, host::parse_json(R"({"status":"error","message":"MCP tool execution failed: "})"));

    // A renamed tool still calls the MCP tool it was made from.
    auto nothing = named(tools, "nothing");
    nothing->name = "nothing_renamed";
    auto empty = co_await run(nothing, no_args);
    EXPECT_EQ(empty, host::parse_json(R"({"status":"success","result":"Tool executed successfully"})"));

    // A tool converted without a server name calls the first configured server.
    auto unbound = client._process_tool(raw_tool(R"({"name":"nothing","inputSchema":{"type":"object"}})"), "");
    auto via_first = co_await run(unbound, no_args);
    EXPECT_EQ(via_first.as_object().at("status"), "success");

    // The server goes away: the failure is an error record, not an exception.
    co_await server->stop();
    co_await client.cleanup();
    auto gone = co_await run(named(tools, "mixed"), no_args);
    EXPECT_EQ(gone.as_object().at("status"), "error");
    EXPECT_FALSE(gone.as_object().at("message").as_string().empty());

    GoogleADKMCPClient none(tavren_tools::MCPServerMap{});
    auto orphan = none._process_tool(raw_tool(R"({"name":"t","inputSchema":{"type":"object"}})"), "");
    auto no_server = co_await run(orphan, no_args);
    EXPECT_EQ(no_server, host::parse_json(R"({"status":"error","message":"No MCP servers configured for executing tool"})"));
    auto owned = std::make_unique<GoogleADKMCPClient>(tavren_tools::MCPServerMap{});
    auto outliving = owned->_process_tool(raw_tool(R"({"name":"t","inputSchema":{"type":"object"}})"), "a");
    owned.reset();
    auto gone_client = co_await run(outliving, no_args);
    EXPECT_EQ(gone_client, host::parse_json(R"({"status":"error","message":"The MCP client of tool 't' no longer exists"})"));
    co_await client.cleanup();
  });
}

tavren_tools::MCPResource resource(std::string uri, std::optional<std::string> mime,
                                   std::optional<std::string> server = std::nullopt) {
  tavren_tools::MCPResource r{std::move(uri), "res", "A resource", std::move(mime), std::nullopt};
  if (server) r.annotations = tavren_tools::MCPResourceAnnotations{server, {}};
  return r;
}

host::Task<adk::genai::Part> read(const ADKResourceRecord& record) { co_return co_await record.read_content(); }

TEST(GoogleADKMCPClient, AResourceRecordReadsItsContentAsAPartAtEachCall) {
  run_async([]() -> host::Task<void> {
    auto server = co_await testing::AdapterTestServer::start();
    LogCapture logs;
    GoogleADKMCPClient client({{"first", server->config()}, {"fixture", server->config()}});
    auto text = co_await client._process_resource(resource("test://text", "text/markdown", "fixture"));
    EXPECT_FALSE(client.is_initialized());  // nothing is read yet
    EXPECT_EQ(host::Json(text.to_json()),
              host::parse_json(R"({"uri":"test://text","name":"res","description":"A resource",)"
                               R"("mime_type":"text/markdown","metadata":{"uri":"test://text",)"
                               R"("annotations":{"server":"fixture"}}})"));
    auto part = co_await read(text);
    EXPECT_EQ(part.text, std::optional<std::string>("hello"));
    part = co_await read(text);
    EXPECT_EQ(part.text, std::optional<std::string>("hello"));

    auto two = co_await client._process_resource(resource("test://two", "text/plain"));
    auto first_item = co_await read(two);
    EXPECT_EQ(first_item.text, std::optional<std::string>("first"));
    auto empty = co_await client._process_resource(resource("test://empty-text", "text/plain"));
    auto empty_item = co_await read(empty);
    EXPECT_EQ(empty_item.text, std::optional<std::string>(""));
    // Bytes carry the listed MIME type, not the read item's.
    auto blob = co_await client._process_resource(resource("test://blob", "image/png"));
    auto bytes = co_await read(blob);
    EXPECT_FALSE(bytes.text);
    CO_ASSERT_TRUE(bytes.inline_data);
    EXPECT_EQ(bytes.inline_data->data, std::string("\x00\xff\x01", 3));
    EXPECT_EQ(bytes.inline_data->mime_type, std::optional<std::string>("image/png"));
    EXPECT_EQ(host::Json(blob.metadata), host::parse_json(R"({"uri":"test://blob","annotations":null})"));

    // A failed read answers with a text part that says so, after its ERROR line; it never raises.
    client.RESOURCE_FETCH_TIMEOUT = 0.2;
    for (std::string uri : {"test://nothing", "test://bad-blob", "test://slow"}) {
      SCOPED_TRACE(uri);
      auto record = co_await client._process_resource(resource(uri, "text/plain"));
      logs.clear();
      auto answer = co_await read(record);
      const std::vector<std::string> errors = logs.messages(host::LogLevel::ERROR);
      CO_ASSERT_EQ(errors.size(), 1u);
      const std::string prefix = "Failed to read MCP resource " + uri + ": ";
      CO_ASSERT_TRUE(errors[0].starts_with(prefix));
      EXPECT_EQ(answer.text, std::optional<std::string>("Error reading resource " + uri + ": " +
                                                        errors[0].substr(prefix.size())));
    }

    GoogleADKMCPClient none(tavren_tools::MCPServerMap{});
    auto unresolved = co_await error_of(none._process_resource(resource("test://text", std::nullopt)));
    std::string message;
    EXPECT_TRUE(is_error<host::ValueError>(unresolved, &message));
    EXPECT_EQ(message,
              "Failed to determine server for resource test://text: No MCP servers configured; cannot resolve server "
              "for resource");

    // A record that outlives its client refuses the read instead of reaching the freed client.
    auto owned = std::make_unique<GoogleADKMCPClient>(tavren_tools::MCPServerMap{{"fixture", server->config()}});
    auto outliving = co_await owned->_process_resource(resource("test://text", "text/plain"));
    owned.reset();
    auto refused = co_await error_of(read(outliving));
    EXPECT_TRUE(is_error<host::RuntimeError>(refused, &message));
    EXPECT_EQ(message, "The MCP client of resource 'test://text' no longer exists");
    co_await client.cleanup();
    co_await server->stop();
  });
}

// A read holds its client, as a tool's call does: the last owner let go of mid-read frees the
// client only once the read has answered.
TEST(GoogleADKMCPClient, AResourceReadHoldsItsClientUntilItAnswers) {
  run_async([]() -> host::Task<void> {
    auto server = co_await testing::AdapterTestServer::start();
    auto owned = std::make_shared<GoogleADKMCPClient>(tavren_tools::MCPServerMap{{"fixture", server->config()}});
    auto record = co_await owned->_process_resource(resource("test://slow", "text/plain"));
    auto reading = host::create_task(read(record));
    co_await host::wait_for(server->slow_read_started.wait(), 10.0);
    owned.reset();
    server->release_slow_reads();
    auto part = co_await host::wait_for(reading.result(), 10.0);
    EXPECT_EQ(part.text, std::optional<std::string>("late"));
    co_await server->stop();
  });
}

TEST(GoogleADKMCPClient, SharesTheLifecycleWithItsOwnLogTexts) {
  run_async([]() -> host::Task<void> {
    PidFile pids("adk-lifecycle");
    LogCapture logs;
    GoogleADKMCPClient client({{"a", testing::self_server_config("serve", pids)}});
    auto first = co_await client.get_tools();
    auto second = co_await client.get_tools();
    EXPECT_EQ(first, second);
    std::string count = std::to_string(first.size());
    EXPECT_TRUE(logs.contains("GoogleADKMCPClient initialized with " + count + " MCP tools ready for ADK conversion"));
    EXPECT_TRUE(logs.contains("Cached " + count + " ADK FunctionTools for server 'a'"));
    EXPECT_TRUE(logs.contains("Retrieved " + count + " total ADK FunctionTools from 1 servers"));
    EXPECT_TRUE(logs.contains("Using cached ADK tools for server 'a'"));
    co_await client.cleanup();
    EXPECT_TRUE(client._adk_tools_cache().empty());
    EXPECT_TRUE(logs.contains("Cleaning up GoogleADKMCPClient resources"));
    EXPECT_TRUE(logs.contains("GoogleADKMCPClient cleanup completed"));
  });
}

}  // namespace
}  // namespace tavren_agents::mcp::client::google_adk
