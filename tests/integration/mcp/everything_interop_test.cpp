// Our MCP client core against server-everything over stdio, SSE and streamable HTTP.
#include <gtest/gtest.h>

#include "platform/mcp/testing/async_test.hpp"
#include "peers.hpp"
#include "tavren_agents/mcp/client/base_mcp_client.hpp"

namespace {

using mcp::testing::error_of;
using mcp::testing::is_error;
using mcp::testing::run_async;
using tavren_agents::mcp::client::BaseMCPClient;

// Puts one client through the same conversation with server-everything over each transport. Every
// test builds a server map with a single entry named "everything", either a command to launch or
// the url of a peer started beforehand, and passes the client to the shared coroutine exercise,
// which uses that name in its calls. The steps run on one client in order, so the last echo also
// shows what state the refused call left behind. In the two HTTP tests the peer is declared before
// the client and is therefore destroyed after it.
class Client : public BaseMCPClient {
 public:
  explicit Client(tavren_tools::MCPServerMap servers) : BaseMCPClient(std::move(servers)) {}
};

// Joins the text parts in order and skips other kinds of content, so a result without text gives
// an empty string.
std::string text_of(const mcp::CallToolResult& r) {
  std::string out;
  for (const auto& c : r.content)
    if (auto* t = std::get_if<mcp::TextContent>(&c)) out += t->text;
  return out;
}

// Lists tools, calls one, reads a resource and meets a tool error, through the client core.
host::Task<void> exercise(Client& client) {
  auto tools = co_await client.get_raw_mcp_tools();
  bool has_echo = false;
  for (const auto& t : tools) has_echo = has_echo || t.name == "echo";
  EXPECT_TRUE(has_echo) << tools.size() << " tools";

  host::JsonObject args{{"message", "hello everything"}};
  auto echo = co_await client.call_tool("everything", "echo", args);
  EXPECT_FALSE(echo.isError);
  EXPECT_EQ(text_of(echo), "Echo: hello everything");

  auto resources = co_await mcp_interop::list_resources_of(client, "everything");
  EXPECT_FALSE(resources.resources.empty());
  // EXPECT records a failure and lets the coroutine go on, so this check keeps front() off an
  // empty list.
  if (!resources.resources.empty()) {
    auto read = co_await client.read_resource("everything", resources.resources.front().uri);
    EXPECT_FALSE(read.contents.empty());
    if (!read.contents.empty()) {
      EXPECT_EQ(mcp::uri_of(read.contents.front()), resources.resources.front().uri);
    }
  }

  // Arguments the tool refuses: the server answers with an error, as a result or as a JSON-RPC
  // error, and the session stays usable either way.
  host::JsonObject bad{{"message", 42}};
  bool refused = false;
  try {
    auto r = co_await client.call_tool("everything", "echo", bad);
    refused = r.isError;
  } catch (const host::ConnectionError& e) {
    // rfind from position 0 can match only at the very start, so a ConnectionError with a
    // different beginning leaves refused false.
    refused = std::string(e.what()).rfind("Tool call 'echo' failed on everything: ", 0) == 0;
  }
  EXPECT_TRUE(refused);
  auto again = co_await client.call_tool("everything", "echo", args);
  EXPECT_EQ(text_of(again), "Echo: hello everything");
  // Closing has to be awaited, which a destructor cannot do, so it happens here while the loop
  // still runs.
  co_await client.cleanup();
}

class EverythingInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test tries to start a
    // missing peer.
    if (!peers_installed()) GTEST_FAIL() << "npm peers missing: run scripts/setup";
  }
  static bool peers_installed() { return mcp_interop::peers_installed(); }
};

TEST_F(EverythingInterop, Stdio) {
  run_async([]() -> host::Task<void> {
    // No peer is started here: the entry holds the command and arguments of the server instead of
    // a url.
    Client client({{"everything", tavren_tools::MCPConfiguration(host::JsonObject{
                                      {"command", NODE_PROGRAM},
                                      {"args", host::JsonArray{host::Json(mcp_interop::EVERYTHING), host::Json("stdio")}}})}});
    co_await exercise(client);
  });
}

TEST_F(EverythingInterop, Sse) {
  run_async([]() -> host::Task<void> {
    auto peer = co_await mcp_interop::start_everything("sse");
    Client client({{"everything", tavren_tools::MCPConfiguration(host::JsonObject{{"url", peer.url("/sse")}})}});
    co_await exercise(client);
  });
}

TEST_F(EverythingInterop, StreamableHttp) {
  run_async([]() -> host::Task<void> {
    auto peer = co_await mcp_interop::start_everything("streamableHttp");
    // Unlike the SSE entry this one names its transport, and the empty path leaves only scheme,
    // host and port in the url.
    Client client({{"everything", tavren_tools::MCPConfiguration(
                                      host::JsonObject{{"url", peer.url("")}, {"transport", "streamable-http"}})}});
    co_await exercise(client);
  });
}

}  // namespace
