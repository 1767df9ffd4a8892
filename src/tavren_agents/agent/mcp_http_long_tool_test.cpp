// An agent's call of an MCP tool over streamable HTTP that runs longer than the server's
// "timeout" setting, while the server writes nothing on the call's stream: the setting bounds
// connecting and each reply's head, not the tool, and the call is answered.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/mcp/fast_mcp.hpp"
#include "platform/mcp/testing/served_app.hpp"
#include "platform/tavren_inference/scripted_lm_invoker.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"
#include "tavren_agents/agent/served_agent_test_support.hpp"

namespace tavren_agents::agent {
namespace {

using tavren_inference::ScriptedResponse;

TEST(McpHttpLongTool, AToolThatOutlastsTheTimeoutSettingIsAnswered) {
  testing::QuietLogs quiet;
  constexpr double kTimeout = 0.2;  // the server's "timeout" setting
  ::mcp::FastMCP server("slow-tool");
  server.tool("slow", "Answers after a while.", host::JsonObject{{"type", "object"}},
              [](host::JsonObject) -> host::Task<::mcp::CallToolResult> {
                co_await host::sleep(3 * kTimeout);
                co_return ::mcp::CallToolResult::text("done slowly");
              });
  auto invoker = std::make_shared<tavren_inference::ScriptedLMInvoker>();
  invoker->script().set_responder([](std::size_t index) {
    return index == 0 ? ScriptedResponse::calls({{"call_slow", "slow", {}}}) : ScriptedResponse::answer("done");
  });
  LangGraphReactAgentOptions options;
  options.name = "patient";
  options.model = invoker;
  auto agent = LangGraphReactAgent::create<LangGraphReactAgent>(std::move(options));
  host::run_blocking([&]() -> host::Task<void> {
    auto served = co_await ::mcp::testing::ServedApp::start(server, "streamable-http");
    agent->add_mcp_server(host::JsonObject{
        {"slow", host::JsonObject{{"url", served->url()}, {"transport", "streamable-http"}, {"timeout", kTimeout}}}});
    host::Json answer = co_await host::wait_for(agent->arun("go", {}), 30.0);
    EXPECT_EQ(answer.at("output"), host::Json("done"));
    co_await agent->cleanup();
    co_await served->stop();
  }());
  std::vector<host::Json> results;
  const auto calls = invoker->calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& message : calls[1].messages)
    for (const auto& result : message.tool_results()) results.push_back(result.output);
  EXPECT_EQ(results, std::vector<host::Json>{host::Json("done slowly")});
}

}  // namespace
}  // namespace tavren_agents::agent
