// The registration contract every manager shares: copies of the tool list, replacement on each
// registration, clearing that leaves the registered resources.
#include <gtest/gtest.h>

#include "tavren_agents/utils/langgraph/tool_managers/tool_managers.hpp"
#include "tavren_agents/utils/langgraph/tool_managers/tool_managers_test_support.hpp"

namespace tavren_agents::utils::langgraph::tool_managers {
namespace {

a2a::AgentCard minimal_card(std::string name, std::string description = "") {
  a2a::AgentCard c;
  c.name = std::move(name);
  c.description = std::move(description);
  c.url = "http://127.0.0.1:9/";
  return c;
}

TEST(BaseToolManager, GetToolsHandsOutCopiesOfTheListHoldingTheSameTools) {
  A2AToolManager manager;
  EXPECT_TRUE(manager.get_tools().empty());
  manager.register_resources({minimal_card("a"), minimal_card("b")});
  auto first = manager.get_tools();
  auto second = manager.get_tools();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].get(), second[0].get());
  first.push_back(first[0]);
  EXPECT_EQ(second.size(), 2u);
  EXPECT_EQ(manager.get_tools().size(), 2u);
  second[1]->name = "renamed";
  EXPECT_EQ(manager.created_tools[1]->name, "renamed");
}

TEST(BaseToolManager, ClearToolsKeepsResourcesAndEarlierListsAndAlwaysLogs) {
  testing::LogCapture logs;
  A2AToolManager a2a_manager;
  a2a_manager.clear_tools();
  a2a_manager.register_resources({minimal_card("a")});
  const auto handed_out = a2a_manager.get_tools();
  a2a_manager.clear_tools();
  EXPECT_TRUE(a2a_manager.get_tools().empty());
  EXPECT_EQ(a2a_manager.get_resource_names(), std::vector<std::string>{"a"});
  EXPECT_EQ(handed_out.size(), 1u);

  DelegationToolManager delegation_manager;
  delegation_manager.clear_tools();
  const auto messages = logs.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "A2AToolManager: Cleared all tools"), 2);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "DelegationToolManager: Cleared all tools"), 1);
}

}  // namespace
}  // namespace tavren_agents::utils::langgraph::tool_managers
