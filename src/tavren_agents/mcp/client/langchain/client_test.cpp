#include "tavren_agents/mcp/client/langchain/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>

#include "host/errors.hpp"
#include "host/testing/loop_threads.hpp"
#include "net/testing/async_test.hpp"
#include "platform/langchain_core/tool_output.hpp"
#include "platform/mcp/testing/async_test.hpp"
#include "platform/mcp/testing/served_app.hpp"
#include "tavren_agents/mcp/client/testing/adapter_test_server.hpp"
#include "tavren_agents/mcp/client/client_test_support.hpp"

MCP_TESTING_SELF_SERVER();

namespace tavren_agents::mcp::client::langchain {
namespace {

using ::mcp::testing::error_of;
using ::mcp::testing::is_error;
using ::mcp::testing::run_async;
using testing::LogCapture;
using testing::PidFile;

// Runs a tool as the agent's tool node does, with a run configuration of its own.
host::Task<langchain_core::ToolOutput> invoke(langchain_core::ToolPtr tool, host::Json input) {
  langchain_core::RunnableConfig config;
  co_return co_await tool->ainvoke(std::move(input), config);
}

const char* IMAGE = R"({"type":"image","data":"iVBORw0K","mimeType":"image/png"})";
const char* BLOB_RESOURCE = R"({"type":"resource","resource":{"uri":"test://b","blob":"AAE="}})";

TEST(LangchainMCPClient, ConvertsACallResultIntoContentAndArtifact) {
  struct Case {
    std::string content;
    std::string expected_content;
    std::string expected_artifact;
  };
  std::string image = IMAGE;
  std::vector<Case> cases = {
      {"[]", R"("")", "null"},
      {R"([{"type":"text","text":""}])", R"("")", "null"},
      {R"([{"type":"text","text":"a"}])", R"("a")", "null"},
      {R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])", R"(["a","b"])", "null"},
      {"[" + image + "]", R"("")", "[" + image + "]"},
      {R"([{"type":"text","text":"a"},)" + image + "]", R"("a")", "[" + image + "]"},
      // Every kind that is not text is an artifact, in result order.
      {R"([{"type":"text","text":"a"},)" + image + R"(,{"type":"text","text":"b"},)" + BLOB_RESOURCE + "]",
       R"(["a","b"])", "[" + image + "," + BLOB_RESOURCE + "]"},
  };
  for (const auto& c : cases) {
    auto output = LangchainMCPClient::_convert_call_tool_result(testing::call_result(c.content));
    EXPECT_EQ(output.value(), host::parse_json(c.expected_content)) << c.content;
    ASSERT_TRUE(output.artifact) << c.content;
    EXPECT_EQ(*output.artifact, host::parse_json(c.expected_artifact)) << c.content;
  }
}

TEST(LangchainMCPClient, AnErrorResultRaisesToolExceptionWithTheContent) {
  struct Case {
    std::string content;
    std::string detail;
  };
  std::vector<Case> cases = {
      {R"([{"type":"text","text":"boom"}])", R"("boom")"},
      {R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])", R"(["a","b"])"},
      {std::string("[") + IMAGE + "]", R"("")"},
  };
  for (const auto& c : cases) {
    try {
      LangchainMCPClient::_convert_call_tool_result(testing::call_result(c.content, true));
      ADD_FAILURE() << c.content;
    } catch (const langchain_core::ToolException& e) {
      EXPECT_EQ(e.detail(), host::parse_json(c.detail)) << c.content;
    }
  }
}

TEST(LangchainMCPClient, BuildsAStructuredToolFromTheMcpTool) {
  LangchainMCPClient client(tavren_tools::MCPServerMap{});
  auto raw = ::mcp::Tool::from_json(host::parse_json(
      R"({"name":"get-sum","inputSchema":{"type":"object","properties":{"a":{"type":"number"}},"required":["a"]},)"
      R"("annotations":{"title":"Sum","readOnlyHint":true}})"));
  auto tool = client._process_tool(raw, "s1");
  EXPECT_EQ(tool->class_name(), "StructuredTool");
  EXPECT_EQ(tool->name, "get-sum");
  EXPECT_EQ(tool->description, "");
  EXPECT_EQ(tool->response_format, "content_and_artifact");
  ASSERT_TRUE(tool->args_schema);
  EXPECT_EQ(*tool->args_schema, raw.inputSchema);
  ASSERT_TRUE(tool->metadata);
  EXPECT_EQ(host::Json(*tool->metadata),
            host::parse_json(R"({"title":"Sum","readOnlyHint":true,"destructiveHint":null,)"
                             R"("idempotentHint":null,"openWorldHint":null})"));
  raw.annotations.reset();
  raw.description = "Adds";
  auto plain = client._process_tool(raw, "s1");
  EXPECT_EQ(plain->description, "Adds");
  EXPECT_FALSE(plain->metadata);
  EXPECT_NE(plain, tool);
  // Only the asynchronous path exists.
  EXPECT_THROW(plain->invoke(host::JsonObject{{"a", 1}}), host::NotImplementedError);
}

// A remote tool's schema is its server's to apply: one that the library's own tools could not
// declare (a "float" or "any" type, draft 3's "required": true) still makes a tool, with the
// schema as listed, beside the server's other tools.
TEST(LangchainMCPClient, AToolWithASchemaOfItsServersOwnIsMadeWithTheOthers) {
  run_async([]() -> host::Task<void> {
    ::mcp::FastMCP app("odd-schemas");
    const host::JsonObject odd = host::parse_json_object(
        R"({"type":"object","properties":{"ratio":{"type":"float"},"anything":{"type":"any"},)"
        R"("name":{"type":"string","required":true}}})");
    app.tool("odd", "Takes an odd schema", odd,
             [](host::JsonObject) -> host::Task<::mcp::CallToolResult> { co_return ::mcp::CallToolResult::text("odd"); });
    app.tool("good", "Takes nothing", host::JsonObject{{"type", "object"}},
             [](host::JsonObject) -> host::Task<::mcp::CallToolResult> { co_return ::mcp::CallToolResult::text("good"); });
    auto served = co_await ::mcp::testing::ServedApp::start(app, "streamable-http");

    LogCapture logs;
    LangchainMCPClient client({{"s", tavren_tools::MCPConfiguration(host::JsonObject{
                                         {"url", served->url()}, {"transport", "streamable-http"}, {"max_retries", 1}})}});
    auto tools = co_await client.get_tools();
    CO_ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0]->name, "odd");
    CO_ASSERT_TRUE(tools[0]->args_schema);
    EXPECT_EQ(*tools[0]->args_schema, odd);
    EXPECT_TRUE(logs.messages(host::LogLevel::WARNING).empty());
    host::Json no_arguments = host::JsonObject{};
    auto good = co_await invoke(tools[1], no_arguments);
    EXPECT_EQ(good.value(), host::Json("good"));
    co_await client.cleanup();
    co_await served->stop();
  });
}

// Two sample servers (this binary over stdio) that offer the same tools.
tavren_tools::MCPServerMap two_servers(const PidFile& pids) {
  return {{"a", testing::self_server_config("serve", pids)}, {"b", testing::self_server_config("serve", pids)}};
}

std::size_t count(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
}

TEST(LangchainMCPClient, ConvertsEachServerOnceAndHandsOutTheSameToolsUntilCleanup) {
  run_async([]() -> host::Task<void> {
    PidFile pids("lc-lifecycle");
    LogCapture logs;
    LangchainMCPClient client(two_servers(pids));
    auto first = co_await client.get_tools();
    auto info = logs.messages(host::LogLevel::INFO);
    std::size_t raw_count = client.get_tools_count();
    EXPECT_EQ(count(info, "LangchainMCPClient initialized with " + std::to_string(raw_count) +
                              " MCP tools available for conversion"),
              1u);
    auto a_line = std::find(info.begin(), info.end(), "Converting and caching tools for server 'a'");
    auto b_line = std::find(info.begin(), info.end(), "Converting and caching tools for server 'b'");
    EXPECT_TRUE(a_line < b_line && b_line != info.end());
    EXPECT_EQ(count(info, "Converted MCP tool 'echo' to LangChain tool 'echo' for server 'b'"), 1u);
    // Both servers' tools, same names included, a's first.
    CO_ASSERT_EQ(first.size(), raw_count);
    EXPECT_EQ(first.front()->name, first[first.size() / 2]->name);
    EXPECT_EQ(count(logs.messages(host::LogLevel::DEBUG),
                    "Retrieved " + std::to_string(raw_count) + " total LangChain tools from 2 servers"),
              1u);

    logs.clear();
    auto second = co_await client.get_tools();
    EXPECT_EQ(second, first);
    EXPECT_NE(&second, &first);
    EXPECT_EQ(count(logs.messages(host::LogLevel::DEBUG), "Using cached LangChain tools for server 'a'"), 1u);
    EXPECT_FALSE(logs.contains("Converting and caching"));

    // A caller's list is its own.
    auto only_a = co_await client.get_tools("a");
    only_a.clear();
    auto again_a = co_await client.get_tools("a");
    EXPECT_EQ(again_a.size(), raw_count / 2);
    EXPECT_EQ(client._langchain_tools_cache().size(), 2u);

    // Calls go to the server that listed the tool, and the tool runs through its session.
    auto whoami_of = [&](std::vector<langchain_core::ToolPtr>& tools) {
      for (auto& t : tools)
        if (t->name == "whoami") return t;
      return langchain_core::ToolPtr();
    };
    auto b_tools = co_await client.get_tools("b");
    host::Json input_1 = host::JsonObject{};

    auto a_who = co_await invoke(whoami_of(again_a), input_1);
    host::Json input_2 = host::JsonObject{};

    auto b_who = co_await invoke(whoami_of(b_tools), input_2);
    EXPECT_NE(a_who.value(), b_who.value());
    EXPECT_EQ(whoami_of(again_a)->description, "Server process " + std::string(a_who.value().as_string()));

    co_await client.cleanup();
    EXPECT_TRUE(client._langchain_tools_cache().empty());
    EXPECT_FALSE(client.is_initialized());
    // A tool handed out before the clean-up still works: the client connects again for it.
    host::Json after = host::JsonObject{{"message", "after"}};
    auto echo = co_await invoke(first.front(), after);
    EXPECT_EQ(echo.value(), host::Json("Echo: after"));
    auto fresh = co_await client.get_tools();
    EXPECT_EQ(fresh.size(), first.size());
    EXPECT_NE(fresh.front(), first.front());
    co_await client.cleanup();
  });
}

TEST(LangchainMCPClient, ConvertsOnlyTheServerAskedForAndRemembersUnknownNames) {
  run_async([]() -> host::Task<void> {
    PidFile pids("lc-single");
    LogCapture logs;
    LangchainMCPClient client(two_servers(pids));
    auto b = co_await client.get_tools("b");
    EXPECT_FALSE(b.empty());
    EXPECT_EQ(client.get_session_count(), 2u);
    EXPECT_FALSE(logs.contains("Converting and caching tools for server 'a'"));
    logs.clear();
    auto all = co_await client.get_tools("");
    EXPECT_EQ(all.size(), 2 * b.size());
    EXPECT_TRUE(logs.contains("Converting and caching tools for server 'a'"));
    EXPECT_TRUE(logs.contains("Using cached LangChain tools for server 'b'"));
    EXPECT_EQ(all.back(), b.back());

    logs.clear();
    auto x = co_await client.get_tools("x");
    EXPECT_TRUE(x.empty());
    EXPECT_TRUE(logs.contains("Server 'x' not found in configuration"));
    logs.clear();
    x = co_await client.get_tools("x");
    EXPECT_TRUE(x.empty());
    EXPECT_TRUE(logs.contains("Using cached LangChain tools for server 'x'"));
    EXPECT_FALSE(logs.contains("not found in configuration"));
    co_await client.cleanup();
  });
}

// A configured server whose session is gone gives no tools, and that is remembered until the
// clean-up like any other server's list: it is not asked again.
TEST(LangchainMCPClient, AServerWithoutAConnectionIsRememberedAsEmptyUntilTheCleanup) {
  run_async([]() -> host::Task<void> {
    PidFile pids("lc-nosession");
    LogCapture logs;
    LangchainMCPClient client(two_servers(pids));
    co_await client.initialize();
    co_await host::run_on(sessions_loop(), client.session_pool.close_session("a"));
    for (int i = 0; i < 2; ++i) {
      logs.clear();
      auto a = co_await client.get_tools("a");
      EXPECT_TRUE(a.empty());
      EXPECT_EQ(logs.contains("No active session found for server 'a'"), i == 0) << i;
    }
    EXPECT_EQ(client._langchain_tools_cache().count("a"), 1u);
    co_await client.cleanup();
    EXPECT_EQ(client._langchain_tools_cache().count("a"), 0u);
  });
}

// Fails the conversion of one server's tools.
class FailingConversion : public LangchainMCPClient {
 public:
  using LangchainMCPClient::LangchainMCPClient;
  langchain_core::ToolPtr _process_tool(const ::mcp::Tool& tool, const std::string& server_name) override {
    if (server_name == failing) throw host::ValueError("cannot convert " + tool.name);
    return LangchainMCPClient::_process_tool(tool, server_name);
  }
  std::string failing = "a";
};

TEST(LangchainMCPClient, AServerWhoseConversionFailsIsLeftOutAndTriedAgain) {
  run_async([]() -> host::Task<void> {
    PidFile pids("lc-failing");
    LogCapture logs;
    FailingConversion client(two_servers(pids));
    auto all = co_await client.get_tools();
    EXPECT_EQ(all.size(), client.get_tools_count() / 2);
    auto warnings = logs.messages(host::LogLevel::WARNING);
    CO_ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Failed to get tools from server 'a': cannot convert ", 0), 0u) << warnings[0];
    EXPECT_TRUE(logs.contains("Retrieved " + std::to_string(all.size()) + " total LangChain tools from 2 servers"));

    auto alone = co_await error_of(client.get_tools("a"));
    EXPECT_TRUE(is_error<host::ValueError>(alone));
    client.failing.clear();
    logs.clear();
    auto healed = co_await client.get_tools();
    EXPECT_EQ(healed.size(), client.get_tools_count());
    EXPECT_TRUE(logs.contains("Converting and caching tools for server 'a'"));
    EXPECT_FALSE(logs.contains("Converting and caching tools for server 'b'"));
    co_await client.cleanup();
  });
}

TEST(LangchainMCPClient, InitializeLogsEachTimeAndCleanupIsSafeAnytime) {
  run_async([]() -> host::Task<void> {
    LogCapture logs;
    LangchainMCPClient idle(tavren_tools::MCPServerMap{});
    co_await idle.cleanup();
    EXPECT_EQ(logs.messages(host::LogLevel::INFO),
              (std::vector<std::string>{"Cleaning up LangchainMCPClient resources", "LangchainMCPClient cleanup complete"}));

    PidFile pids("lc-init");
    LangchainMCPClient client({{"a", testing::self_server_config("serve", pids)}});
    logs.clear();
    co_await client.initialize();
    co_await client.initialize();
    auto info = logs.messages(host::LogLevel::INFO);
    std::string line = "LangchainMCPClient initialized with " + std::to_string(client.get_tools_count()) +
                       " MCP tools available for conversion";
    EXPECT_EQ(count(info, line), 2u);
    EXPECT_EQ(count(info, "Initializing BaseMCPClient with 1 MCP servers"), 1u);
    co_await client.cleanup();
    co_await client.cleanup();
  });
}

TEST(LangchainMCPClient, AFailedInitialisationRunsTheAdaptersCleanup) {
  run_async([]() -> host::Task<void> {
    LogCapture logs;
    LangchainMCPClient client({{"ghost", tavren_tools::MCPConfiguration(host::JsonObject{
                                             {"command", "no-such-mcp-server"}, {"max_retries", 1},
                                             {"initial_retry_delay", 0.01}})}});
    auto error = co_await error_of(client.get_tools());
    EXPECT_TRUE(error);
    EXPECT_TRUE(logs.contains("Cleaning up LangchainMCPClient resources"));
    EXPECT_TRUE(logs.contains("LangchainMCPClient cleanup complete"));
    EXPECT_FALSE(logs.contains("MCP tools available for conversion"));
  });
}

TEST(LangchainMCPClient, ToolCallsPassArgumentsAndRaiseOnAnErrorResult) {
  run_async([]() -> host::Task<void> {
    PidFile pids("lc-call");
    LangchainMCPClient client({{"a", testing::self_server_config("serve", pids)}});
    auto tools = co_await client.get_tools();
    auto find = [&](const std::string& name) {
      for (auto& t : tools)
        if (t->name == name) return t;
      throw host::KeyError(name);
    };
    host::Json input_3 = host::JsonObject{{"a", 2}, {"b", 3}};

    auto sum = co_await invoke(find("add"), input_3);
    EXPECT_EQ(sum.value(), host::Json("5"));
    CO_ASSERT_TRUE(sum.artifact);
    EXPECT_TRUE(sum.artifact->is_null());

    std::string message;
    host::Json input_4 = host::JsonObject{};

    auto failed = co_await error_of(invoke(find("fail"), input_4));
    EXPECT_TRUE(is_error<langchain_core::ToolException>(failed, &message));
    EXPECT_EQ(message, "Error executing tool fail: this tool fails");
    co_await client.cleanup();

    // A tool that outlives its client refuses the call.
    auto owned = std::make_unique<LangchainMCPClient>(tavren_tools::MCPServerMap{});
    auto orphan = owned->_process_tool(::mcp::Tool::from_json(host::parse_json(R"({"name":"t","inputSchema":{}})")), "a");
    owned.reset();
    auto refused = co_await error_of(invoke(orphan, input_4));
    EXPECT_TRUE(is_error<host::RuntimeError>(refused, &message));
    EXPECT_EQ(message, "The MCP client of tool 't' no longer exists");
  });
}

TEST(LangchainMCPClient, AResourceBecomesABlobReadAtOnce) {
  run_async([]() -> host::Task<void> {
    PidFile pids("lc-resource");
    LogCapture logs;
    LangchainMCPClient client({{"a", testing::self_server_config("serve", pids)},
                               {"b", testing::self_server_config("serve", pids)}});
    tavren_tools::MCPResource greeting{"test://greeting", "greeting", std::nullopt, "text/markdown",
                                       tavren_tools::MCPResourceAnnotations{"b", {}}};
    auto blob = co_await client._process_resource(greeting);
    EXPECT_TRUE(blob.is_text());
    EXPECT_EQ(blob.as_string(), "Hello from the sample server");
    // The listed MIME type, not the one the read item states.
    EXPECT_EQ(blob.mimetype(), std::optional<std::string>("text/markdown"));
    EXPECT_EQ(blob.path(), std::optional<std::string>("test://greeting"));
    EXPECT_EQ(host::Json(blob.metadata()), host::parse_json(R"({"uri":"test://greeting"})"));

    tavren_tools::MCPResource missing{"test://none", "none", std::nullopt, std::nullopt, std::nullopt};
    logs.clear();
    auto error = co_await error_of(client._process_resource(missing));
    EXPECT_TRUE(error);
    auto errors = logs.messages(host::LogLevel::ERROR);
    EXPECT_EQ(count(errors, "Failed to read MCP resource test://none: " + host::describe(error)), 1u)
        << (errors.empty() ? "" : errors.back());

    LangchainMCPClient none(tavren_tools::MCPServerMap{});
    std::string message;
    EXPECT_TRUE(is_error<host::ValueError>(co_await error_of(none._process_resource(missing)), &message));
    EXPECT_EQ(message,
              "Failed to determine server for resource test://none: No MCP servers configured; cannot resolve "
              "server for resource");
    co_await client.cleanup();
  });
}

TEST(LangchainMCPClient, ResourceReadsTakeTheFirstItemAndFailLoudly) {
  run_async([]() -> host::Task<void> {
    auto server = co_await testing::AdapterTestServer::start();
    LogCapture logs;
    LangchainMCPClient client({{"fixture", server->config()}});
    auto resource = [](std::string uri, std::optional<std::string> mime) {
      return tavren_tools::MCPResource{std::move(uri), "r", std::nullopt, std::move(mime), std::nullopt};
    };
    auto two = co_await client._process_resource(resource("test://two", "text/plain"));
    EXPECT_EQ(two.as_string(), "first");
    auto bytes = co_await client._process_resource(resource("test://blob", "image/png"));
    EXPECT_FALSE(bytes.is_text());
    EXPECT_EQ(bytes.as_bytes(), (langchain_core::Bytes{0x00, 0xff, 0x01}));
    EXPECT_EQ(bytes.mimetype(), std::optional<std::string>("image/png"));
    auto empty = co_await client._process_resource(resource("test://empty-text", std::nullopt));
    EXPECT_EQ(empty.as_string(), "");
    EXPECT_FALSE(empty.mimetype());

    struct Failure {
      std::string uri;
      std::string message;
    };
    std::vector<Failure> failures = {
        {"test://nothing", "No contents found for resource test://nothing"},
        {"test://bad-blob", ""},
    };
    for (const auto& f : failures) {
      logs.clear();
      auto error = co_await error_of(client._process_resource(resource(f.uri, std::nullopt)));
      CO_ASSERT_TRUE(error);
      if (!f.message.empty()) {
        EXPECT_EQ(host::describe(error), f.message);
      }
      EXPECT_EQ(logs.messages(host::LogLevel::ERROR).back(),
                "Failed to read MCP resource " + f.uri + ": " + host::describe(error));
    }

    // A read that does not finish in time is cut off, without the read-failure line.
    client.RESOURCE_FETCH_TIMEOUT = 0.2;
    logs.clear();
    auto late = co_await error_of(client._process_resource(resource("test://slow", std::nullopt)));
    std::string message;
    EXPECT_TRUE(is_error<host::TimeoutError>(late, &message));
    EXPECT_EQ(message, "Reading resource test://slow timed out after 0.2 seconds");
    EXPECT_FALSE(logs.contains("Failed to read MCP resource"));
    co_await client.cleanup();
    co_await server->stop();
  });
}

TEST(LangchainMCPClient, ToolResultsOfEveryKindReachTheCaller) {
  run_async([]() -> host::Task<void> {
    auto server = co_await testing::AdapterTestServer::start();
    LangchainMCPClient client({{"fixture", server->config()}});
    auto tools = co_await client.get_tools();
    auto find = [&](const std::string& name) {
      for (auto& t : tools)
        if (t->name == name) return t;
      throw host::KeyError(name);
    };
    host::Json input_5 = host::JsonObject{};

    auto mixed = co_await invoke(find("mixed"), input_5);
    EXPECT_EQ(mixed.value(), host::parse_json(R"(["a","b"])"));
    CO_ASSERT_TRUE(mixed.artifact && mixed.artifact->is_array());
    EXPECT_EQ(mixed.artifact->as_array().size(), 4u);
    EXPECT_EQ(mixed.artifact->as_array()[0].as_object().at("type"), "image");
    // Arguments travel unchanged and in order; no input sends an empty map.
    host::Json input_6 = host::JsonObject{{"x", 1}, {"y", "text"}};

    auto args = co_await invoke(find("arguments"), input_6);
    EXPECT_EQ(args.value(), host::Json(R"({"x":1,"y":"text"})"));
    host::Json input_7 = nullptr;

    auto none = co_await invoke(find("arguments"), input_7);
    EXPECT_EQ(none.value(), host::Json("{}"));
    // The listed schema is the server's to apply: the client neither checks the arguments against
    // it nor completes them with its defaults.
    auto listed = ::mcp::Tool::from_json(host::parse_json(
        R"({"name":"arguments","inputSchema":{"type":"object","properties":{"city":{"type":"string"},)"
        R"("unit":{"type":"string","default":"celsius"}},"required":["city"]}})"));
    host::Json missing_required = host::JsonObject{};
    auto unchecked = co_await invoke(client._process_tool(listed, "fixture"), missing_required);
    EXPECT_EQ(unchecked.value(), host::Json("{}"));
    host::Json input_8 = host::JsonObject{};

    auto refused = co_await error_of(invoke(find("refuse"), input_8));
    CO_ASSERT_TRUE(is_error<langchain_core::ToolException>(refused));
    try {
      std::rethrow_exception(refused);
    } catch (const langchain_core::ToolException& e) {
      EXPECT_EQ(e.detail(), host::parse_json(R"(["not","allowed"])"));
    }
    co_await client.cleanup();
    co_await server->stop();
  });
}

// The converted tools are listed on one loop while another loop cleans the client up, again and
// again: both reach the converted tools' cache on the sessions loop only (ThreadSanitizer sees
// any access that does not).
TEST(LangchainMCPClientConcurrency, ToolsListedOnOneLoopWhileAnotherCleansUp) {
  // Warnings only: every record written takes the handlers' lock, which would order the two loops'
  // steps for ThreadSanitizer as nothing in the client does.
  host::Logger& root = utils::LoggerManager::instance().get_logger();
  const int level = root.level();
  root.set_level(host::LogLevel::WARNING);
  testing::PidFile pids("lc-cache-race");
  host::testing::LoopThreads loops(2);
  LangchainMCPClient client({{"a", testing::self_server_config("serve", pids)}});
  run_async([&]() -> host::Task<void> {
    for (int round = 0; round < 4; ++round) {
      std::latch both(2);
      auto at_once = [](std::latch& l, host::Task<void> task) -> host::Task<void> {
        l.arrive_and_wait();
        co_await std::move(task);
      };
      std::size_t listed = 0;
      auto listing = host::create_task(host::run_on(
          loops.at(0), at_once(both, [](LangchainMCPClient& c, std::size_t& out) -> host::Task<void> {
            out = (co_await c.get_tools()).size();
          }(client, listed))));
      auto cleaning = host::create_task(host::run_on(loops.at(1), at_once(both, client.cleanup())));
      co_await host::wait_for(listing.result(), 20.0);
      co_await host::wait_for(cleaning.result(), 20.0);
      // Every tool of the server, or none when the clean-up closed its session under the listing.
      EXPECT_TRUE(listed == 6u || listed == 0u) << "round " << round << ": " << listed;
    }
    co_await client.cleanup();
    EXPECT_TRUE(client._langchain_tools_cache().empty());
  });
  root.set_level(level);
  for (pid_t pid : pids.pids()) EXPECT_TRUE(testing::process_gone(pid)) << pid;
}

}  // namespace
}  // namespace tavren_agents::mcp::client::langchain
