// An agent whose MCP server cannot be reached, on its first run: every layer the failure passes
// on its way up (the connection, the session, the pool, the client, the agent kind's registration,
// the base agent's start-up and, for the ADK agent and a coordinator's sub-agent, the run's own
// failure record) writes its own line once, in that order, naming the agent where it knows it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/logging.hpp"
#include "host/pyformat.hpp"
#include "host/task.hpp"
#include "platform/tavren_inference/scripted_lm_invoker.hpp"
#include "tavren_agents/agent/google_adk_agent.hpp"
#include "tavren_agents/agent/google_adk_agent_test_support.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"
#include "tavren_agents/utils/testing/log_capture.hpp"

namespace tavren_agents::agent {
namespace {

using tavren_inference::ScriptedResponse;

// A streamable-HTTP server on a port nobody listens on, tried once.
host::JsonObject unreachable_mcp_servers() {
  host::JsonObject settings{{"url", "http://127.0.0.1:1/mcp"}, {"transport", "streamable-http"}, {"max_retries", 1}};
  return host::JsonObject{{"gone", settings}};
}

// One record as the test compares it: level, message and whether an error is attached.
struct FailureLine {
  std::string level;
  std::string message;
  bool traced = false;
  bool operator==(const FailureLine&) const = default;
};

void PrintTo(const FailureLine& line, std::ostream* out) {
  *out << line.level << " " << line.message << (line.traced ? " [with trace]" : "");
}

// A first run of the agent that `road` builds, with the server above; the agent's name is given.
struct FailureRoad {
  const char* name;
  std::string agent;
  std::function<void()> run_first;
  // The lines above the base agent's start-up, given the text S of the session's raised error.
  std::function<std::vector<FailureLine>(const std::string& s)> after_start_up;
};

LangGraphReactAgentPtr graph_agent(std::string name, std::shared_ptr<tavren_inference::ScriptedLMInvoker> model,
                                   std::vector<BaseAgentPtr> agents = {}) {
  LangGraphReactAgentOptions options;
  options.name = std::move(name);
  options.description = "Does the work.";
  options.model = std::move(model);
  options.agents = std::move(agents);
  return LangGraphReactAgent::create<LangGraphReactAgent>(std::move(options));
}

TEST(McpStartFailureLines, EachLayerWritesItsLineOnceInOrderNamingTheAgent) {
  testing::ScriptedADK adk;
  const std::vector<FailureRoad> roads{
      {"LangGraph agent", "planner",
       [] {
         auto agent = graph_agent("planner", std::make_shared<tavren_inference::ScriptedLMInvoker>());
         agent->add_mcp_server(unreachable_mcp_servers());
         EXPECT_THROW((void)agent->run("hello"), host::RuntimeError);
         host::run_blocking(agent->cleanup());
       },
       [](const std::string&) { return std::vector<FailureLine>{}; }},
      {"ADK agent", "calculator",
       [&adk] {
         auto agent = adk.make_agent();
         agent->add_mcp_server(unreachable_mcp_servers());
         const host::Json failed = agent->run("hello", {});
         EXPECT_TRUE(host::py_str(failed.at("output")).starts_with("Error in agent execution: ")) << host::py_str(failed);
         host::run_blocking(agent->cleanup());
       },
       [](const std::string& s) {
         return std::vector<FailureLine>{
             {"ERROR",
              "Error in agent execution: Agent 'calculator': MCP tool initialization failed: " + s +
                  " (Session: unknown_due_to_early_error)",
              true}};
       }},
      {"sub-agent of a coordinator", "worker",
       [] {
         auto worker = graph_agent("worker", std::make_shared<tavren_inference::ScriptedLMInvoker>());
         worker->add_mcp_server(unreachable_mcp_servers());
         auto delegating = std::make_shared<tavren_inference::ScriptedLMInvoker>();
         delegating->script().set_responder([](std::size_t index) {
           if (index == 0)
             return ScriptedResponse::calls({{"call_worker", "delegate_to_worker", host::JsonObject{{"query", "work"}}}});
           return ScriptedResponse::answer("coordinated");
         });
         auto coordinator = graph_agent("coordinator", delegating, {worker});
         EXPECT_EQ(host::py_str(coordinator->run("go").at("output")), "coordinated");
         host::run_blocking(coordinator->cleanup());
         host::run_blocking(worker->cleanup());
       },
       [](const std::string& s) {
         return std::vector<FailureLine>{
             {"ERROR", "DelegationToolManager: Error delegating to 'worker': Agent 'worker': MCP tool initialization failed: " + s,
              true}};
       }},
  };
  for (const FailureRoad& road : roads) {
    SCOPED_TRACE(road.name);
    utils::testing::LogCapture everything("tavren_agents", utils::testing::LogCaptureOptions{.debug = true, .isolate = true});
    road.run_first();
    // The records that carry the failure: each holds the connection's final error text.
    const std::string marker = "Failed to establish connection to gone after 1 attempts: ";
    std::vector<FailureLine> lines;
    for (const auto& entry : everything.entries()) {
      const std::string& message = entry.record.get_message();
      if (message.find(marker) != std::string::npos)
        lines.push_back({entry.record.levelname, message, entry.record.exc_info != nullptr});
    }
    ASSERT_FALSE(lines.empty());
    const std::string prefix = "Connection failed for gone: ";
    ASSERT_TRUE(lines[0].message.starts_with(prefix)) << lines[0].message;
    const std::string e = lines[0].message.substr(prefix.size());
    const std::string s = "Failed to initialize MCP session for gone: " + e;
    const std::string agent = "Agent '" + road.agent + "': ";
    std::vector<FailureLine> expected{
        {"ERROR", "Connection failed for gone: " + e, true},
        {"ERROR", "Failed to initialize session for gone: " + e, true},
        {"DEBUG", "Failed to initialize session for gone: " + s, false},
        {"ERROR", "Failed to initialize session pool: " + s, false},
        {"ERROR", "Failed to initialize BaseMCPClient: " + s, true},
    };
    if (road.agent == "calculator")
      expected.push_back({"ERROR", "GoogleADKAgent 'calculator': Failed to register MCP tools: " + s, false});
    else
      expected.push_back({"ERROR", agent + "Failed to initialize persistent MCP tools: " + s, true});
    expected.push_back({"ERROR", agent + "Failed to initialize MCP tools: " + s, true});
    for (FailureLine& line : road.after_start_up(s)) expected.push_back(std::move(line));
    EXPECT_EQ(lines, expected);
  }
}

}  // namespace
}  // namespace tavren_agents::agent
