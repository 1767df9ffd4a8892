// What a delegation tool keeps alive: agents that delegate to each other are freed once the
// caller drops them, a call under way keeps its manager, and a tool that outlives its manager or
// its sub-agent refuses or answers with the error text instead of reaching freed memory.
#include <gtest/gtest.h>

#include "net/testing/async_test.hpp"
#include "tavren_agents/utils/langgraph/tool_managers/tool_managers_test_support.hpp"

namespace tavren_agents::utils::langgraph::tool_managers {
namespace {

using namespace testing;  // NOLINT: the scripted agents and their steps

host::Task<std::string> call_tool(langchain_core::ToolPtr tool, std::string query) {
  auto writer = std::make_shared<const ::langgraph::StreamWriter>(CollectingWriter{}.writer());
  host::ContextToken token = ::langgraph::detail::set_stream_writer(writer);
  auto call = tool->ainvoke(host::Json(host::JsonObject{{"query", std::move(query)}}));
  auto handle = host::create_task(std::move(call));
  ::langgraph::detail::reset_stream_writer(token);
  langchain_core::ToolOutput output = co_await handle.result();
  co_return host::py_str(output.value());
}

TEST(DelegationLifetime, AgentsThatDelegateToEachOtherAreFreed) {
  std::weak_ptr<agent::BaseAgent> watch_a, watch_b, watch_self;
  {
    auto a = ScriptedGraphAgent::make("a", {});
    auto b = ScriptedGraphAgent::make("b", {});
    a->register_delegation_agents({b});
    b->register_delegation_agents({a});
    auto self = ScriptedGraphAgent::make("self", {});
    self->register_delegation_agents({self});
    watch_a = a;
    watch_b = b;
    watch_self = self;
    // The first registration owns its sub-agent; the one that closes the loop refers back.
    EXPECT_TRUE(a->delegation_tool_manager->registered_agents.at(0).owned());
    EXPECT_FALSE(b->delegation_tool_manager->registered_agents.at(0).owned());
    EXPECT_FALSE(self->delegation_tool_manager->registered_agents.at(0).owned());
    EXPECT_EQ(b->delegation_tool_manager->get_resource_names(), std::vector<std::string>{"a"});
  }
  EXPECT_TRUE(watch_a.expired());
  EXPECT_TRUE(watch_b.expired());
  EXPECT_TRUE(watch_self.expired());
}

TEST(DelegationLifetime, DelegationToAnAgentThatIsGoneAnswersTheError) {
  auto b = ScriptedGraphAgent::make("b", {});
  std::string answer;
  {
    auto a = ScriptedGraphAgent::make("a", {yield_event(final_event("from a"))});
    a->register_delegation_agents({b});
    b->register_delegation_agents({a});
    EXPECT_EQ(host::run_blocking(call_tool(tool_named(*b->delegation_tool_manager, "a"), "hi")),
              "[a] from a");
  }
  answer = host::run_blocking(call_tool(tool_named(*b->delegation_tool_manager, "a"), "hi"));
  EXPECT_EQ(answer, "Error calling agent a: Agent 'a' no longer exists");
}

TEST(DelegationLifetime, CallUnderWayKeepsItsManagerAndALaterCallIsRefused) {
  auto worker = ScriptedGraphAgent::make(
      "worker", {pause(0.05), yield_event(tool_call_event("worker", "calculator")), yield_event(final_event("4"))});
  auto manager = std::make_shared<DelegationToolManager>();
  manager->register_resources({worker});
  langchain_core::ToolPtr tool = manager->get_tools().at(0);
  std::weak_ptr<DelegationToolManager> watch = manager;

  const std::string answer = net::testing::run([&]() -> host::Task<std::string> {
    auto call = host::create_task(call_tool(tool, "add"));
    co_await host::sleep(0.01);
    manager.reset();  // the sub-agent is mid-way: its events still go through the manager
    co_return co_await call.result();
  });
  EXPECT_EQ(answer, "[worker] 4");
  EXPECT_TRUE(watch.expired());
  EXPECT_THROW(host::run_blocking(call_tool(tool, "again")), host::RuntimeError);
}

TEST(DelegationLifetime, CallWhileTheManagerIsBeingFreedIsRefused) {
  auto worker = ScriptedGraphAgent::make("worker", {yield_event(final_event("4"))});
  langchain_core::ToolPtr tool;
  std::string during_release;
  // The deleter is the moment between the manager's last owner letting go and its memory going:
  // a call that starts there must not take the manager.
  auto release = [&](DelegationToolManager* dying) {
    try {
      during_release = host::run_blocking(call_tool(tool, "add"));
    } catch (const host::RuntimeError& e) {
      during_release = std::string("refused: ") + e.what();
    }
    delete dying;
  };
  std::shared_ptr<DelegationToolManager> manager(new DelegationToolManager(), release);
  manager->register_resources({worker});
  tool = manager->get_tools().at(0);
  manager.reset();
  EXPECT_EQ(during_release, "refused: The delegation manager of tool 'delegate_to_worker' no longer exists");
}

}  // namespace
}  // namespace tavren_agents::utils::langgraph::tool_managers
