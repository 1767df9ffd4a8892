/*
 * Checks how the agent builds the configuration of a tool call, using scripted agents and calling
 * its resolution methods directly. The first two tests compare resolved metadata with complete
 * expected maps. The third derives two configurations from one base and state, to show that
 * neither call leaks into the other or changes the base. The last covers which thread id is read
 * from a configuration, and when one is generated or an error is thrown.
 */
#include <gtest/gtest.h>

#include "tavren_agents/agent/langgraph_react_agent_test_support.hpp"

namespace {

namespace lc = langchain_core;
using namespace tavren_agents::agent;
using namespace tavren_agents::agent::testing;
using host::Json;
using host::JsonObject;

TEST(ToolConfigResolutionTest, FiveLayersInPrecedence) {
  // The agent sets max_results twice for "search", 10 directly and 20 in the section, so the
  // winner shows which layer is stronger. "nested_default" is a map and therefore must not appear
  // in any expected result.
  const JsonObject agent_configs = host::parse_json_object(R"({
      "api_timeout": 30, "region": "eu", "nested_default": {"x": 1},
      "search": {"max_results": 10, "only_direct": true},
      "tool_configs": {"search": {"max_results": 20, "retry_count": 3}, "my search": {"from_unsanitised": 1}}})");
  auto agent = make_scripted_agent({}, {}, nullptr, agent_configs).agent;

  // The request is JSON text, so "null" becomes a JSON null behind a valid pointer, not a null
  // pointer.
  struct Case {
    const char* name;
    const char* tool;
    const char* request;  // request metadata
    const char* expected;
  };
  // Each row adds to or varies the layers. In the third, the flat 7 replaces 20 and the per-tool 1
  // then replaces 7, while the weather row after it keeps 7. In the "a_b" row both keys sanitise
  // to the same name, and "first" is missing from the result because entries are replaced, not
  // merged.
  const std::vector<Case> cases = {
      {"agent layers only", "search", "null",
       R"({"api_timeout": 30, "region": "eu", "max_results": 20, "only_direct": true, "retry_count": 3})"},
      {"request flat beats agent layers", "search", R"({"api_timeout": 5, "max_results": 7})",
       R"({"api_timeout": 5, "region": "eu", "max_results": 7, "only_direct": true, "retry_count": 3})"},
      {"request per-tool beats request flat for that tool", "search",
       R"({"max_results": 7, "tool_configs": {"search": {"max_results": 1}}})",
       R"({"api_timeout": 30, "region": "eu", "max_results": 1, "only_direct": true, "retry_count": 3})"},
      {"other tools see the flat value", "weather", R"({"max_results": 7, "tool_configs": {"search": {"max_results": 1}}})",
       R"({"api_timeout": 30, "region": "eu", "max_results": 7})"},
      {"a map among the request's flat entries reaches every tool", "weather", R"({"auth": {"token": "t"}})",
       R"({"api_timeout": 30, "region": "eu", "auth": {"token": "t"}})"},
      {"request section keys are sanitised", "my_search", R"({"tool_configs": {"my search": {"k": 2}}})",
       R"({"api_timeout": 30, "region": "eu", "from_unsanitised": 1, "k": 2})"},
      {"two keys sanitising alike: the later wins whole", "a_b",
       R"({"tool_configs": {"a b": {"first": 1}, "a.b": {"second": 2}}})",
       R"({"api_timeout": 30, "region": "eu", "second": 2})"},
      {"request metadata that is text is ignored", "weather", R"("text")", R"({"api_timeout": 30, "region": "eu"})"},
      {"empty request metadata is ignored", "weather", "{}", R"({"api_timeout": 30, "region": "eu"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json request = host::parse_json(c.request);
    // Whole maps are compared, so a key that should have been dropped fails the row just as a
    // wrong value does.
    EXPECT_EQ(Json(agent->_resolve_tool_metadata(c.tool, &request)), host::parse_json(c.expected));
  }
}

TEST(ToolConfigResolutionTest, DirectEntriesAreMatchedWithoutSanitising) {
  // The entry is a map, so it is not a flat default either, and the result is empty.
  auto agent = make_scripted_agent({}, {}, nullptr, host::parse_json_object(R"({"my search": {"k": 1}})")).agent;
  EXPECT_TRUE(agent->_resolve_tool_metadata("my_search", nullptr).empty());
}

TEST(ToolConfigResolutionTest, EnhancedConfigurationIsTheCallsOwn) {
  auto manager = make_manager();
  auto agent = make_scripted_agent({}, {}, manager, host::parse_json_object(R"({"api_timeout": 30})")).agent;
  // Only call "c1" has a recorded parent, which makes "c2" the case without one.
  agent->_tool_parent_map_by_thread["t1"]["c1"] = "tool_call_step_001";

  lc::RunnableConfig base = thread_config("t1");
  base.data.emplace("metadata", JsonObject{{"trace", "abc"}});
  // This snapshot is compared at the end, to show that building the configurations left the
  // caller's base untouched.
  const JsonObject base_before = base.data;
  const auto state = tool_state(manager, host::parse_json(R"({"tool_configs": {"search": {"max_results": 3}}})"));

  const lc::RunnableConfig first = agent->_create_enhanced_tool_config(&base, state, "search", Json("c1"));
  const lc::RunnableConfig second = agent->_create_enhanced_tool_config(&base, state, "other", Json("c2"));

  // One key comes from each source: trace from the base, api_timeout from the agent and
  // max_results from the state's section for "search". The second call, for "other", must not pick
  // up max_results.
  EXPECT_EQ(Json(*first.metadata()), host::parse_json(R"({"trace": "abc", "api_timeout": 30, "max_results": 3})"));
  EXPECT_EQ(Json(*second.metadata()), host::parse_json(R"({"trace": "abc", "api_timeout": 30})"));
  EXPECT_EQ(first.data.at(CALL_ID_KEY), "c1");
  EXPECT_EQ(first.objects.get_shared<tom::ToolOutputManager>(TOOL_OUTPUT_MANAGER_KEY), manager);
  EXPECT_EQ(first.data.at("parent_step_id"), "tool_call_step_001");
  // The thread id has to survive when the parent id is added to the configurable map.
  EXPECT_EQ(Json(*first.configurable()), host::parse_json(R"({"thread_id": "t1", "parent_step_id": "tool_call_step_001"})"));
  EXPECT_FALSE(second.data.contains("parent_step_id"));
  EXPECT_EQ(Json(*second.configurable()), host::parse_json(R"({"thread_id": "t1"})"));
  EXPECT_EQ(base.data, base_before);

  // Without a store on the agent the store keys stay out, even when the state carries one.
  auto plain = make_scripted_agent({}).agent;
  const lc::RunnableConfig without = plain->_create_enhanced_tool_config(&base, state, "search", Json("c1"));
  EXPECT_FALSE(without.data.contains(CALL_ID_KEY));
  EXPECT_FALSE(without.objects.contains(TOOL_OUTPUT_MANAGER_KEY));
  // An empty effective metadata leaves the base's metadata and logs nothing.
  ReactLogCapture logs;
  // This agent has no tool configurations and the state brings no metadata, so the early return is
  // taken before the debug message.
  const auto empty_state = tool_state();
  EXPECT_EQ(Json(*plain->_create_enhanced_tool_config(&base, empty_state, "search", Json("c1")).metadata()),
            host::parse_json(R"({"trace": "abc"})"));
  EXPECT_FALSE(logs.contains(host::LogLevel::DEBUG, "Passing metadata"));
}

TEST(ToolConfigResolutionTest, ThreadIdOfARunConfiguration) {
  auto agent = make_scripted_agent({}).agent;
  ReactLogCapture logs;
  // Each call without a configuration generates its own id and its own warning, hence two
  // different ids and two log entries.
  const std::string a = agent->_extract_thread_id_from_config(nullptr);
  const std::string b = agent->_extract_thread_id_from_config(nullptr);
  // The text form of a UUID has 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  EXPECT_EQ(logs.at(host::LogLevel::WARNING).size(), 2u);

  const lc::RunnableConfig numeric(host::parse_json_object(R"({"configurable": {"thread_id": 42}})"));
  EXPECT_EQ(agent->_extract_thread_id_from_config(&numeric), "42");
  // An empty key falls back to "thread_id", so the same id is found.
  agent->thread_id_key = "";
  EXPECT_EQ(agent->_extract_thread_id_from_config(&numeric), "42");
  // With a key the map does not hold, the call throws instead of falling back to "thread_id" or
  // generating an id.
  agent->thread_id_key = "conversation";
  EXPECT_THROW(agent->_extract_thread_id_from_config(&numeric), host::KeyError);
  // The metadata entry, though empty itself, makes the configuration non-empty, so this reaches
  // the missing-key error and not the generated id.
  const lc::RunnableConfig no_configurable(host::parse_json_object(R"({"metadata": {}})"));
  EXPECT_THROW(agent->_extract_thread_id_from_config(&no_configurable), host::KeyError);
}

}  // namespace
