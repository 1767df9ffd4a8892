// Step ids of forwarded events and their links to the parent's step.
#include <gtest/gtest.h>

#include "net/testing/async_test.hpp"
#include "tavren_agents/agent/base_langgraph_agent.hpp"
#include "tavren_agents/utils/langgraph/tool_managers/delegation_tool_manager.hpp"
#include "tavren_agents/utils/langgraph/tool_managers/tool_managers_test_support.hpp"
#include "tavren_agents/utils/step_counter.hpp"

namespace tavren_agents::utils::langgraph::tool_managers {
namespace {

using M = DelegationToolManager;
using types::A2AStreamEventType;

host::Json calls(std::initializer_list<host::Json> names) {
  host::JsonArray list;
  for (const auto& name : names) list.push_back(name.is_null() ? host::JsonObject{} : host::JsonObject{{"name", name}});
  return host::JsonObject{{"tool_calls", std::move(list)}};
}

TEST(DelegationStepIds, ToolCallAndResultForms) {
  struct Case {
    std::string expected;
    std::string got;
  };
  const std::vector<Case> cases{
      {"tabl_call_007", M::_generate_delegation_tool_call_step_id(calls({"delegate_to_TableAgent"}), 7)},
      {"rese_call_001", M::_generate_delegation_tool_call_step_id(calls({"delegate_to_research_agent"}), 1)},
      {"_call_002", M::_generate_delegation_tool_call_step_id(calls({"delegate_to_Agent"}), 2)},
      {"Calc_call_003", M::_generate_delegation_tool_call_step_id(calls({"Calculator"}), 3)},
      {"ab_call_004", M::_generate_delegation_tool_call_step_id(calls({"ab"}), 4)},
      {"unkn_call_005", M::_generate_delegation_tool_call_step_id(calls({nullptr}), 5)},
      {"calcta_parent_012", M::_generate_delegation_tool_call_step_id(calls({"calculator", "delegate_to_TableAgent"}), 12)},
      {"abcdwx_parent_013", M::_generate_delegation_tool_call_step_id(calls({"ab", "cd", "wxyz"}), 13)},
      {"delegate_call_003", M::_generate_delegation_tool_call_step_id(host::JsonObject{}, 3)},
      {"delegate_call_003", M::_generate_delegation_tool_call_step_id(calls({}), 3)},
      {"delegate_call_003", M::_generate_delegation_tool_call_step_id(nullptr, 3)},
      {"calc_call_1000", M::_generate_delegation_tool_call_step_id(calls({"calculator"}), 1000)},
      {"calc_done_004", M::_generate_delegation_tool_result_step_id(host::JsonObject{{"name", "calculator"}}, 4)},
      {"unkn_done_004", M::_generate_delegation_tool_result_step_id(host::JsonObject{{"output", "x"}}, 4)},
      {"delegate_done_004", M::_generate_delegation_tool_result_step_id(host::JsonObject{}, 4)},
      {"wett_call_006", M::_generate_delegation_tool_call_step_id(calls({"delegate_to_WETTERAgent"}), 6)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(DelegationStepIds, DrawsFromTheSharedCounterAndFallsBackToARandomId) {
  net::testing::run([]() -> host::Task<> {
    EXPECT_EQ(get_next_step_number(), 1);
    EXPECT_EQ(M::_generate_delegation_step_id(A2AStreamEventType::STATUS_UPDATE, "a"), "delegate_status_update_002");
    const std::string random = M::_generate_delegation_step_id(A2AStreamEventType::TOOL_CALL, "a", calls({7}));
    EXPECT_EQ(random.size(), std::string("delegate_").size() + 8);
    EXPECT_TRUE(random.starts_with("delegate_"));
    EXPECT_EQ(random.find_first_not_of("0123456789abcdef", 9), std::string::npos) << random;
    EXPECT_EQ(M::_generate_delegation_step_id(A2AStreamEventType::TOOL_RESULT, "a", host::JsonObject{{"name", "calc"}}),
              "calc_done_004");
    co_return;
  });
}

TEST(DelegationStepIds, ParentStepComesFromTheVariableElseFromTheParentsMap) {
  net::testing::run([]() -> host::Task<> {
    auto parent = testing::ScriptedGraphAgent::make("Parent", {});
    parent->_tool_parent_map_by_thread["t1"]["7"] = "parent_call_003";
    DelegationToolManager manager(parent.get());
    DelegationToolManager orphan;
    const host::Json info = host::JsonObject{{"id", 7}};

    EXPECT_TRUE(manager._can_lookup_parent_step());
    EXPECT_FALSE(orphan._can_lookup_parent_step());
    EXPECT_EQ(manager._get_parent_step_id(info), host::Json(nullptr));  // no thread id yet
    (void)agent::_THREAD_ID_CVAR.set("t1");
    EXPECT_EQ(manager._get_parent_step_id(info), host::Json("parent_call_003"));
    EXPECT_EQ(manager._get_parent_step_id(host::JsonObject{{"id", 8}}), host::Json(nullptr));
    EXPECT_EQ(manager._get_parent_step_id(calls({"x"})), host::Json(nullptr));  // ids inside "tool_calls" only
    EXPECT_EQ(manager._lookup_parent_step_from_agent(host::Json("not a map")), host::Json(nullptr));
    (void)_DELEGATION_PARENT_STEP_ID_CVAR.set(std::string("from_config"));
    EXPECT_EQ(manager._get_parent_step_id(info), host::Json("from_config"));
    EXPECT_EQ(orphan._get_parent_step_id(info), host::Json("from_config"));
    co_return;
  });
}

TEST(DelegationStepIds, LinkageRecordsTheLatestStartStepPerAgent) {
  net::testing::run([]() -> host::Task<> {
    DelegationToolManager manager;
    host::JsonObject first{{"step_id", "calc_call_001"}, {"previous_step_ids", host::JsonArray{"old"}}};
    manager._setup_agent_linkage(first, "MathAgent", host::JsonObject{});
    EXPECT_EQ(first.at("previous_step_ids"), host::Json(host::JsonArray{}));
    (void)_DELEGATION_PARENT_STEP_ID_CVAR.set(std::string("parent_007"));
    host::JsonObject second{{"step_id", "calc_call_002"}};
    manager._setup_agent_linkage(second, "MathAgent", host::JsonObject{});
    EXPECT_EQ(second.at("previous_step_ids"), host::Json(host::JsonArray{"parent_007"}));
    const auto starts = _DELEGATION_SUB_START_STEP_CVAR.get();
    CO_ASSERT_TRUE(starts);
    EXPECT_EQ(*starts, (host::JsonObject{{"MathAgent", "calc_call_002"}}));
    co_return;
  });
}

}  // namespace
}  // namespace tavren_agents::utils::langgraph::tool_managers
