/*
 * Checks the metadata builders against literal expected results. Most tests are tables: a row
 * holds an input, or an object already built, with the JSON or display text it must give, and a
 * loop below compares row by row. The tests share no state, so rows and tests can be added in any
 * order.
 */
#include "tavren_agents/utils/metadata_builders.hpp"

#include <gtest/gtest.h>

#include "tavren_agents/utils/testing/json_helpers.hpp"

namespace tavren_agents::utils {
namespace {

using testing::json;
std::string text_of(const host::JsonObject& object) { return host::to_json_text(object); }
// Copies the text out, since the caller passes a temporary object and a view into it would dangle
// afterwards.
std::string thinking_text(const host::JsonObject& metadata) {
  return std::string(metadata.at("thinking_and_activity_info").at("data_value").as_string());
}

TEST(MetadataVocabulary, MembersAreTheirTexts) {
  // Parsed from raw JSON rather than built with the constants, so the lookups show that the
  // constants equal the words received.
  host::JsonObject from_peer = json(R"({"kind":"final_response","status":"finished"})").as_object();
  EXPECT_EQ(host::as_string_view(from_peer.at(MetadataFieldKeys::KIND)), Kind::FINAL_RESPONSE);
  EXPECT_EQ(host::as_string_view(from_peer.at(MetadataFieldKeys::STATUS)), Status::FINISHED);
  EXPECT_EQ(Kind::FINAL_THINKING_STEP, "final_agent_thinking_step");
  EXPECT_EQ(MetadataFieldKeys::STEP_USAGE, STEP_USAGE_KEY);
  EXPECT_EQ(MetadataFieldKeys::TOTAL_USAGE, TOTAL_USAGE_KEY);
  EXPECT_EQ(_generate_tool_message({"Table Generator"}, false).at("data_value"),
            "**Processing Agent with Tools**\n\nRunning tool Table Generator");
}

TEST(CreateMetadata, KindsStatusesAndLayOver) {
  struct Case {
    host::JsonObject built;
    const char* expected;
  };
  // Final turns "running" into "finished" but leaves "stopped", and its default message drops
  // "answer". The finished text ignores {"x":1}, while the default step text lets a time of 2
  // replace its own 0.0. A lower-case first letter and a trailing blank miss the exact match and
  // give agent_default.
  const Case cases[] = {
      {create_metadata(), R"({"kind":"agent_default","message":{"en":"","id":""},"status":"running"})"},
      {create_metadata("answer", Status::RUNNING, true),
       R"({"kind":"final_response","message":{"en":"Performing agent tasks","id":"Melakukan tugas agen"},"status":"finished"})"},
      {create_metadata("answer", Status::STOPPED, true),
       R"({"kind":"final_response","message":{"en":"Performing agent tasks","id":"Melakukan tugas agen"},"status":"stopped"})"},
      {create_metadata("hi", Status::RUNNING, false, json(R"({"step_id":"s1","kind":"agent_step"})")),
       R"({"kind":"agent_step","message":{"en":"hi","id":"hi"},"status":"running","step_id":"s1"})"},
      {create_status_update_metadata("Agent thinking and activity finished", json(R"({"x":1})")),
       R"({"kind":"final_agent_thinking_step","thinking_and_activity_info":{"data_type":"thinking","data_value":"**All process has finished**\n\nThe tasks have been finished."}})"},
      {create_status_update_metadata("Performing agent tasks"),
       R"({"kind":"agent_step","message":{"en":"Performing agent tasks","id":"Melakukan tugas agen"},"status":"running","time":0.0})"},
      {create_status_update_metadata("Performing agent tasks", json(R"({"time":2,"agent_name":"a"})")),
       R"({"kind":"agent_step","message":{"en":"Performing agent tasks","id":"Melakukan tugas agen"},"status":"running","time":2,"agent_name":"a"})"},
      {create_status_update_metadata("performing agent tasks "),
       R"({"kind":"agent_default","message":{"en":"performing agent tasks ","id":"performing agent tasks "},"status":"running"})"},
      {create_tool_processing_metadata(),
       R"({"kind":"agent_thinking_step","thinking_and_activity_info":{"data_type":"thinking","data_value":"**Performing agent tasks**\n\nProcessing the tasks."}})"},
  };
  // The expected text is parsed and written out again, so the spacing of a literal does not
  // matter.
  for (const auto& c : cases) EXPECT_EQ(text_of(c.built), host::to_json_text(json(c.expected)));
  // The float 0.0, not the integer 0.
  EXPECT_TRUE(create_status_update_metadata("Performing agent tasks").at("time").is_double());
}

TEST(CreateToolProcessingMetadata, KeepsInputAndOwnThinkingRecord) {
  // The tool_info would by itself yield a text about running T, so the unchanged "own" shows that
  // a record already present wins. Kind is overwritten in the result only; the input still reads
  // "x".
  const host::Json input = json(R"({"kind":"x","status":"running","thinking_and_activity_info":{"data_value":"own"},"tool_info":{"name":"t"}})");
  const auto built = create_tool_processing_metadata(input);
  EXPECT_EQ(text_of(built), R"({"kind":"agent_thinking_step","status":"running","thinking_and_activity_info":{"data_value":"own"},"tool_info":{"name":"t"}})");
  EXPECT_EQ(input.at("kind"), "x");
}

TEST(CreateToolProcessingMetadata, ThinkingTextNamesToolsAndSubagents) {
  struct Case {
    const char* tool_info;
    const char* expected;
  };
  // An output key counts even when its value is null: that row reports completion, the one without
  // the key a delegation. A name beside tool_calls hides the calls, so only Calculator appears.
  // With output, tools and subagents share the tool template and the delegation prefix stays in
  // the name. An {agent_name} inside a tool's name is not filled in as a placeholder.
  const Case cases[] = {
      {R"({"name":"delegate_to_TableAgent","output":null})", "**Subagent Execution Complete**\n\nOutput received from subagent Table Agent"},
      {R"({"name":"delegate_to_TableAgent"})", "**Delegating to Subagent**\n\nHanding over the process to subagent Table Agent for execution."},
      {R"({"tool_calls":[{"name":"delegate_to_hr_agent"},{"name":"web_search"}]})",
       "**Processing with Tools and Subagents**\n\nRunning tools: Web Search and delegating to subagents: Hr Agent"},
      {R"({"name":"calculator","tool_calls":[{"name":"delegate_to_x"}]})", "**Processing Agent with Tools**\n\nRunning tool Calculator"},
      {R"({"tool_calls":[{"name":"web_search"},{"name":"calculator"},"junk",{"id":1}]})",
       "**Processing Agent with Tools**\n\nRunning tool Web Search, Calculator"},
      {R"({"tool_calls":[{"name":"delegate_to_table_agent"},{"name":"web_search"}],"output":"r"})",
       "**Tool Execution Complete**\n\nOutput received from Delegate To Table Agent, Web Search"},
      {R"({"name":"my_{agent_name}_tool"})", "**Processing Agent with Tools**\n\nRunning tool My {agent Name} Tool"},
      {R"({"tool_calls":"not a list"})", "**Performing agent tasks**\n\nProcessing the tasks."},
      {R"("text")", "**Performing agent tasks**\n\nProcessing the tasks."},
  };
  for (const auto& c : cases) {
    // The row's JSON becomes the value under tool_info, so a row can also test a value that is no
    // map.
    host::JsonObject metadata{{"tool_info", json(c.tool_info)}};
    EXPECT_EQ(thinking_text(create_tool_processing_metadata(metadata)), c.expected) << c.tool_info;
  }
}

TEST(FormatName, WordsWithCapitals) {
  struct Case {
    const char* name;
    bool remove_prefix;
    const char* expected;
  };
  // A space goes before a capital that follows a lower-case letter or digit, and before the last
  // capital of a run when a lower-case letter follows it: XMLHttpRequest gives XML, Http, Request.
  // The prefix is removed wherever it stands: a_delegate_to_b leaves a_b, hence A B. Doubled or
  // trailing underscores leave no empty words, and a hyphen does not split.
  const Case cases[] = {
      {"delegate_to_TableAgent", true, "Table Agent"},   {"table_generator", false, "Table Generator"},
      {"JSONParser", false, "JSON Parser"},              {"delegate_to_table_agent", true, "Table Agent"},
      {"delegate_to_table_agent", false, "Delegate To Table Agent"},
      {"delegate_to_HR_Agent", true, "HR Agent"},        {"a_delegate_to_b", true, "A B"},
      {"get_HTTPResponse", false, "Get HTTP Response"},  {"fetchURLData", false, "Fetch URL Data"},
      {"XMLHttpRequest", false, "XML Http Request"},     {"reportBuilderAPI", false, "Report Builder API"},
      {"tool123Run", false, "Tool123 Run"},              {"v2Api", false, "V2 Api"},
      {"ALL_CAPS_NAME", false, "ALL CAPS NAME"},         {"Mixed_case_Name", false, "Mixed Case Name"},
      {"pdf_reader", false, "Pdf Reader"},               {"search_web_v2", false, "Search Web V2"},
      {"my__tool_", false, "My Tool"},                   {"web-search", false, "Web-search"},
      {"", false, ""},                                   {"___", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_format_name(c.name, c.remove_prefix), c.expected) << c.name;
}

}  // namespace
}  // namespace tavren_agents::utils
