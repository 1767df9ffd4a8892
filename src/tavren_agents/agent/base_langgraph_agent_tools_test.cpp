// Tool resolution of a graph agent: the order of the resolved tools, provider names, per-tool
// configuration, registration of remote agents and sub-agents, and replacing the regular tools.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/errors.hpp"
#include "host/task.hpp"
#include "platform/a2a/agent_card.hpp"
#include "platform/langchain_core/structured_tool.hpp"
#include "tavren_agents/agent/base_langgraph_agent.hpp"
#include "tavren_agents/agent/base_langgraph_agent_test_support.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"
#include "tavren_agents/agent/langgraph_react_agent_test_support.hpp"
#include "tavren_agents/agent/served_agent_test_support.hpp"
#include "tavren_agents/tools/config_schema.hpp"
#include "tavren_agents/tools/tool_config_injector.hpp"

namespace tavren_agents::agent {
namespace {

using testing::AgentLogCapture;
using testing::agent_options;
using testing::echo_tool;
using testing::names_of;
using testing::OneNodeAgent;

::a2a::AgentCard card(std::string name) {
  ::a2a::AgentCard c;
  c.name = std::move(name);
  c.description = "A remote helper";
  c.url = "http://127.0.0.1:1/";
  c.version = "1.0";
  return c;
}

std::shared_ptr<OneNodeAgent> agent_with_tools(std::string name, std::vector<langchain_core::ToolPtr> tools,
                                               host::JsonObject tool_configs = {}) {
  auto options = agent_options(std::move(name));
  options.tools = std::move(tools);
  options.tool_configs = std::move(tool_configs);
  return BaseLangGraphAgent::create<OneNodeAgent>(std::move(options));
}

TEST(BaseLangGraphAgentTools, ResolvedToolsAreRegularThenRemoteThenDelegationThenMcp) {
  auto agent = agent_with_tools("coordinator", {echo_tool("local")});
  auto helper = BaseLangGraphAgent::create<OneNodeAgent>(agent_options("helper"));
  agent->register_delegation_agents({helper});
  agent->register_a2a_agents({card("Remote")});
  agent->mcp_tools = {echo_tool("mcp_echo")};
  agent->_rebuild_graph();

  const std::vector<std::string> names = names_of(agent->resolved_tools);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], "local");
  EXPECT_EQ(names[1], "Remote");
  EXPECT_EQ(names[2], "delegate_to_helper");
  EXPECT_EQ(names[3], "mcp_echo");
  EXPECT_EQ(agent->built_tool_names.back(), names);
  EXPECT_EQ(agent->define_graph_calls, 4);

  // A second registration replaces the remote tools and leaves the others alone.
  agent->register_a2a_agents({card("Other"), card("Third")});
  EXPECT_EQ(names_of(agent->resolved_tools),
            (std::vector<std::string>{"local", "Other", "Third", "delegate_to_helper", "mcp_echo"}));
}

TEST(BaseLangGraphAgentTools, EmptyRegistrationsChangeNothing) {
  AgentLogCapture logs;
  auto agent = agent_with_tools("quiet", {});
  agent->register_a2a_agents({});
  agent->register_delegation_agents({});
  EXPECT_EQ(agent->define_graph_calls, 1);
  EXPECT_TRUE(logs.contains("Agent 'quiet': No A2A agents to register"));
  EXPECT_TRUE(logs.contains("Agent 'quiet': No delegation agents to register"));

  logs.clear();
  agent->_rebuild_resolved_tools();
  EXPECT_TRUE(logs.contains("Agent 'quiet': Added 0 A2A tools"));
  EXPECT_TRUE(logs.contains("Agent 'quiet': Added 0 delegation tools"));
  EXPECT_FALSE(logs.contains("MCP tools"));
  EXPECT_TRUE(logs.contains("Agent 'quiet': Rebuilt resolved tools: 0 total tools"));
}

TEST(BaseLangGraphAgentTools, NamesBecomeValidForTheProvider) {
  struct Case {
    std::string given;
    std::string expected;
  };
  for (const Case& c : {Case{"two words!", "two_words"}, Case{"already_valid-1", "already_valid-1"},
                        Case{"a..b", "a_b"}, Case{std::string(70, 'x'), std::string(64, 'x')}}) {
    auto tool = echo_tool(c.given);
    auto options = agent_options("names", testing::scripted_invoker({}));
    options.tools = {tool};
    BaseLangGraphAgent::create<OneNodeAgent>(std::move(options));
    EXPECT_EQ(tool->name, c.expected) << c.given;  // the caller's object carries the new name
  }
}

TEST(BaseLangGraphAgentTools, TwoToolsUnderOneProviderNameAreAConfigurationError) {
  try {
    agent_with_tools("clash", {echo_tool("get weather"), echo_tool("get_weather")});
    FAIL() << "construction succeeded";
  } catch (const host::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Agent 'clash': Tools 'get weather' and 'get_weather' both have the tool name 'get_weather'; tool "
                 "names must be unique");
  }

  // The same clash arriving later fails the rebuild and keeps the graph that was serving.
  auto agent = agent_with_tools("late-clash", {echo_tool("lookup")});
  const auto serving = agent->_compiled_graph;
  EXPECT_THROW(agent->update_regular_tools({echo_tool("lookup"), echo_tool("lookup")}), host::ValueError);
  EXPECT_EQ(agent->_compiled_graph, serving);

  // One tool object listed twice is one tool: no error.
  auto shared = echo_tool("shared");
  auto twice = agent_with_tools("twice", {shared, shared});
  EXPECT_EQ(twice->resolved_tools.size(), 2u);
}

TEST(BaseLangGraphAgentTools, UpdatingRegularToolsRebuildsUnlessAskedNotTo) {
  AgentLogCapture logs;
  auto agent = agent_with_tools("updating", {echo_tool("one")});
  agent->update_regular_tools({echo_tool("one"), echo_tool("two")}, false);
  EXPECT_EQ(names_of(agent->resolved_tools), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(agent->define_graph_calls, 1);
  // Runs keep the graph compiled before, with its tools, until the next compilation.
  EXPECT_EQ(names_of(agent->_published_graph()->tools), std::vector<std::string>{"one"});
  EXPECT_TRUE(logs.contains("Agent 'updating': Updating regular tools from 1 to 2"));
  EXPECT_TRUE(logs.contains("Agent 'updating': Regular tools changed from 1 to 2"));

  agent->update_regular_tools({echo_tool("three")});
  EXPECT_EQ(agent->define_graph_calls, 2);
  EXPECT_EQ(agent->built_tool_names.back(), std::vector<std::string>{"three"});
  EXPECT_TRUE(logs.contains("Agent 'updating': Rebuilding graph with updated tools"));

  agent->fail_define_graph = "cannot";
  try {
    agent->update_regular_tools({echo_tool("four")});
    FAIL() << "update succeeded";
  } catch (const host::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Failed to build LangGraph for agent 'updating': cannot");
  }
  EXPECT_TRUE(logs.contains(
      "Agent 'updating': Failed to rebuild graph after tool update: Failed to build LangGraph for agent 'updating': "
      "cannot"));
  EXPECT_EQ(names_of(agent->regular_tools), std::vector<std::string>{"four"});
}

TEST(BaseLangGraphAgentTools, AFailingRebuildNestsTheBuildError) {
  AgentLogCapture logs;
  auto agent = agent_with_tools("rebuild", {});
  const auto serving = agent->_compiled_graph;
  agent->fail_define_graph = "broken";
  auto helper = BaseLangGraphAgent::create<OneNodeAgent>(agent_options("helper"));
  try {
    agent->register_delegation_agents({helper});
    FAIL() << "registration succeeded";
  } catch (const host::RuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "Failed to rebuild graph for agent 'rebuild': Failed to build LangGraph for agent 'rebuild': broken");
  }
  EXPECT_EQ(logs.at(host::LogLevel::ERROR).size(), 2u);
  EXPECT_EQ(agent->_compiled_graph, serving);
}

class ConfiguredTools : public ::testing::Test {
 protected:
  static tools::ConfigSchemaPtr schema() {
    return std::make_shared<const tools::ConfigSchema>(
        "LookupConfig", std::vector<tools::ConfigField>{{"region", "string", host::Json("eu")}, {"limit", "integer", host::Json(3)}});
  }
  static langchain_core::ToolPtr configurable_tool(std::string name) {
    auto tool = echo_tool(std::move(name));
    tool->tool_config_schema = schema();
    return tool;
  }
};

TEST_F(ConfiguredTools, AgentDefaultsApplyUnderTheDeclaredNameOnly) {
  AgentLogCapture logs;
  auto by_name = configurable_tool("lookup tool");
  auto not_listed = configurable_tool("other");
  auto plain = echo_tool("plain");
  agent_with_tools("configuring", {by_name, not_listed, plain},
                   {{"lookup tool", {{"region", "us"}}}, {"lookup_tool", {{"region", "ap"}}}, {"plain", {{"x", 1}}}});

  auto support = tools::tool_config_support(*by_name);
  ASSERT_NE(support, nullptr);
  ASSERT_TRUE(support->has_tool_config());
  EXPECT_EQ(support->get_default_config()->at("region"), "us");
  EXPECT_EQ(support->get_default_config()->at("limit"), 3);
  ASSERT_NE(tools::tool_config_support(*not_listed), nullptr);
  EXPECT_FALSE(tools::tool_config_support(*not_listed)->has_tool_config());
  EXPECT_EQ(tools::tool_config_support(*plain), nullptr);
  EXPECT_TRUE(logs.contains("Agent 'configuring': Auto-injected config capabilities into tool 'lookup tool'"));
  EXPECT_TRUE(logs.contains("Agent 'configuring': Configured tool 'lookup tool' with agent defaults: region"));
}

TEST_F(ConfiguredTools, ABadDefaultIsReportedAndTheToolStillServes) {
  AgentLogCapture logs;
  auto tool = configurable_tool("strict");
  auto agent = agent_with_tools("bad-default", {tool}, {{"strict", {{"limit", "many"}}}});
  EXPECT_EQ(agent->regular_tools.size(), 1u);
  EXPECT_FALSE(tools::tool_config_support(*tool)->has_tool_config());
  ASSERT_EQ(logs.at(host::LogLevel::WARNING).size(), 1u);
  EXPECT_EQ(logs.at(host::LogLevel::WARNING)[0].rfind("Agent 'bad-default': Failed to configure tool 'strict': ", 0), 0u);
}

TEST_F(ConfiguredTools, AToolInjectedBeforeKeepsItsConfiguration) {
  auto tool = configurable_tool("shared");
  agent_with_tools("first", {tool}, {{"shared", {{"region", "us"}}}});
  agent_with_tools("second", {tool}, {{"shared", {{"region", "ap"}}}});
  EXPECT_EQ(tools::tool_config_support(*tool)->get_default_config()->at("region"), "us");

  // An empty entry is applied: the schema's defaults.
  auto fresh = configurable_tool("fresh");
  agent_with_tools("empty-entry", {fresh}, {{"fresh", host::JsonObject{}}});
  ASSERT_TRUE(tools::tool_config_support(*fresh)->has_tool_config());
  EXPECT_EQ(tools::tool_config_support(*fresh)->get_default_config()->at("region"), "eu");
}

// Where a run is held inside its tool while the test changes the agent's tools.
struct ToolChangeGates {
  std::atomic<bool> held{false};  // the run is inside "hold"
  // Set once the tools have changed. A flag that orders nothing: what the run reads after it
  // stays unordered with the rebuild's writes, as a served run's reads are.
  std::atomic<bool> changed{false};
};

host::Task<langchain_core::ToolOutput> hold_until_tools_changed(ToolChangeGates* gates) {
  gates->held.store(true, std::memory_order_release);
  while (!gates->changed.load(std::memory_order_relaxed)) co_await host::sleep(0);
  co_return langchain_core::ToolOutput("held");
}

// A run on a thread of its own is held inside a tool while the application replaces the tools:
// first without compiling, then with a tool list whose provider names clash, which renames the
// tools and then fails, so the graph that serves goes on. The held run's next model call still
// offers the tools it started with, under the names it started with: a tool it uses is never
// renamed under it (a name cut to the provider's length that ends in "_" keeps it), and a tool
// added without compiling joins only the graph compiled next, under its provider name.
TEST(BaseLangGraphAgentToolsConcurrency, ARunKeepsItsToolsAndTheirNamesWhileTheToolsChange) {
  testing::QuietLogs quiet;
  ToolChangeGates gates;
  auto invoker = std::make_shared<tavren_inference::ScriptedLMInvoker>();
  invoker->script().set_responder([](std::size_t index) {
    if (index == 0) return tavren_inference::ScriptedResponse::calls({{"call_hold", "hold", {}}});
    return tavren_inference::ScriptedResponse::answer("done");
  });
  auto hold = testing::async_tool(
      "hold", [&gates](host::JsonObject, const langchain_core::RunnableConfig&) { return hold_until_tools_changed(&gates); });
  auto long_named = echo_tool(std::string(63, 'a') + "_bbbb");  // cut to 64 characters, it ends in "_"
  LangGraphReactAgentOptions options;
  options.name = "changing";
  options.model = invoker;
  options.tools = {hold, long_named};
  auto agent = BaseLangGraphAgent::create<LangGraphReactAgent>(std::move(options));
  const std::vector<std::string> started_with = names_of(agent->resolved_tools);
  ASSERT_EQ(started_with[1], std::string(63, 'a') + "_");

  auto unsanitized = echo_tool("get weather");
  agent->update_regular_tools({hold, long_named, unsanitized}, false);

  // Kept until the run has ended: releasing a tool orders the two threads, as a served run's
  // reads are not.
  const std::vector<langchain_core::ToolPtr> clashing{hold, long_named, unsanitized, echo_tool("get_weather")};
  host::Json held_answer;
  std::thread run([&] { held_answer = host::run_blocking(agent->arun("hold on", {})); });
  while (!gates.held.load(std::memory_order_acquire)) std::this_thread::yield();
  EXPECT_THROW(agent->update_regular_tools(clashing), host::ValueError);
  gates.changed.store(true, std::memory_order_relaxed);
  run.join();
  EXPECT_EQ(held_answer.at("output"), "done");

  agent->update_regular_tools({hold, long_named, unsanitized});
  const std::vector<std::string> compiled_next{"hold", started_with[1], "get_weather"};
  EXPECT_EQ(names_of(agent->resolved_tools), compiled_next);
  const host::Json later = host::run_blocking(agent->arun("and now?", {}));
  EXPECT_EQ(later.at("output"), "done");
  const auto calls = invoker->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].tool_names(), started_with);
  EXPECT_EQ(calls[1].tool_names(), started_with);
  EXPECT_EQ(calls[2].tool_names(), compiled_next);
}

}  // namespace
}  // namespace tavren_agents::agent
