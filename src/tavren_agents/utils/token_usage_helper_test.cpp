/*
 * Checks the usage sum and the look-ups against tables of JSON texts. Inputs and expected results
 * are parsed before they are compared, so spacing in the texts does not matter. The first test
 * covers the reducer alone; the other two cover the look-ups, with commands on their own because
 * they can gather usage from several messages.
 */
#include "tavren_agents/utils/token_usage_helper.hpp"

#include <gtest/gtest.h>

#include "tavren_agents/utils/testing/json_helpers.hpp"

namespace tavren_agents::utils {
namespace {

using testing::json;

TEST(AddUsageMetadata, SumsTable) {
  struct Case {
    const char* left;
    const char* right;
    const char* expected;
  };
  // The first three rows cover null: a null side returns the other one whole, so extra and an
  // empty details map survive. From the fourth row on, both sides are objects and the result is a
  // fresh sum.
  const Case cases[] = {
      {"null", "null", "null"},
      {"null", R"({"input_tokens":1,"extra":true,"input_token_details":{}})", R"({"input_tokens":1,"extra":true,"input_token_details":{}})"},
      {R"({"input_tokens":2,"extra":1})", "null", R"({"input_tokens":2,"extra":1})"},
      {R"({"input_tokens":10,"output_tokens":5,"total_tokens":15})", R"({"input_tokens":3,"output_tokens":2,"total_tokens":5})",
       R"({"input_tokens":13,"output_tokens":7,"total_tokens":20})"},
      // missing counts are 0 and all three keys appear; extra keys are not carried into a sum
      {R"({"input_tokens":1,"extra":1})", R"({"output_tokens":2})", R"({"input_tokens":1,"output_tokens":2,"total_tokens":0})"},
      // totals are summed as reported
      {R"({"input_tokens":1,"output_tokens":1,"total_tokens":9})", R"({"total_tokens":1})",
       R"({"input_tokens":1,"output_tokens":1,"total_tokens":10})"},
      {R"({"input_token_details":{"cache_read":4}})", R"({"input_token_details":{"cache_read":1,"audio":2}})",
       R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,"input_token_details":{"cache_read":5,"audio":2}})"},
      {R"({"input_token_details":{},"output_token_details":null})", R"({"input_token_details":{}})",
       R"({"input_tokens":0,"output_tokens":0,"total_tokens":0})"},
      {R"({"output_token_details":{"reasoning":3}})", "{}",
       R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,"output_token_details":{"reasoning":3}})"},
  };
  for (const auto& c : cases) {
    const host::Json left = json(c.left), right = json(c.right);
    EXPECT_EQ(add_usage_metadata(left, right), json(c.expected)) << c.left << " + " << c.right;
    EXPECT_EQ(left, json(c.left));  // arguments unchanged
  }
}

TEST(ExtractTokenUsage, FromModelRepliesToolOutputsAndAgentResponses) {
  EXPECT_EQ(host::Json(extract_and_update_token_usage_from_ai_message(json(R"({"type":"ai","usage_metadata":{"input_tokens":1}})"))),
            json(R"({"total_usage":{"input_tokens":1}})"));
  // An empty record, a null one and a missing one must all yield no update, rather than a
  // total_usage key holding nothing.
  for (const char* reply : {R"({"type":"ai","usage_metadata":{}})", R"({"type":"ai","usage_metadata":null})", R"({"type":"ai"})"})
    EXPECT_TRUE(extract_and_update_token_usage_from_ai_message(json(reply)).empty()) << reply;

  struct Case {
    const char* output;
    const char* expected;
  };
  EXPECT_EQ(extract_token_usage_from_tool_output(langchain_core::ToolOutput(json(R"({"usage_metadata":{"input_tokens":4}})"))),
            json(R"({"input_tokens":4})"));
  // A usage key holding null and no usage key at all give the same null, so a caller cannot tell
  // them apart.
  for (const auto& c : {Case{R"("plain text")", "null"}, Case{R"({"usage_metadata":null,"result":"x"})", "null"},
                        Case{R"({"usage_metadata":{"input_tokens":4}})", R"({"input_tokens":4})"}, Case{R"({"result":"x"})", "null"}})
    EXPECT_EQ(extract_token_usage_from_tool_output(json(c.output)), json(c.expected)) << c.output;

  // Here output holds the agent response. The rows break the path one step at a time: not an
  // object, no final state, a final state that is a string, a state without total_usage, and last
  // the full path.
  for (const auto& c : {Case{"7", "null"}, Case{"{}", "null"}, Case{R"({"full_final_state":"x"})", "null"},
                        Case{R"({"full_final_state":{}})", "null"},
                        Case{R"({"full_final_state":{"total_usage":{"total_tokens":3}}})", R"({"total_tokens":3})"}})
    EXPECT_EQ(extract_token_usage_from_agent_response(json(c.output)), json(c.expected)) << c.output;
}

TEST(ExtractTokenUsage, FromCommands) {
  // The argument becomes the whole response_metadata value, so passing {} gives a message that
  // carries no usage.
  const auto message = [](const char* usage) {
    return host::parse_json(std::string(R"({"type":"tool","response_metadata":)") + usage + "}");
  };
  struct Case {
    host::JsonObject update;
    const char* expected;
  };
  // The second row holds both a direct record of 9 and a message with 1, and expects 9 rather than
  // 10. The fourth skips the message without usage and adds the others: 1 + 2 = 3 input, 1 + 2 = 3
  // output, 2 + 4 = 6 total. The fifth has a single record, which keeps extra because nothing was
  // added to it.
  const Case cases[] = {
      {{}, "null"},
      {{{"usage_metadata", json(R"({"input_tokens":9})")}, {"messages", host::JsonArray{message(R"({"usage_metadata":{"input_tokens":1}})")}}},
       R"({"input_tokens":9})"},
      {{{"usage_metadata", nullptr}}, "null"},
      {{{"messages", host::JsonArray{message(R"({"usage_metadata":{"input_tokens":1,"output_tokens":1,"total_tokens":2}})"),
                                     message("{}"),
                                     message(R"({"usage_metadata":{"input_tokens":2,"output_tokens":2,"total_tokens":4}})")}}},
       R"({"input_tokens":3,"output_tokens":3,"total_tokens":6})"},
      {{{"messages", host::JsonArray{message(R"({"usage_metadata":{"input_tokens":1,"extra":1}})")}}}, R"({"input_tokens":1,"extra":1})"},
      {{{"messages", host::JsonArray{message("{}")}}}, "null"},
  };
  for (const auto& c : cases) {
    langgraph::Command command{c.update};
    EXPECT_EQ(extract_token_usage_from_command(command), json(c.expected)) << host::to_json_text(c.update);
    EXPECT_EQ(extract_token_usage_from_tool_output(command), json(c.expected));
    // The third way to the same answer: after the direct call and the command overload, the
    // command is wrapped as a tool's return value.
    const auto output = langchain_core::ToolOutput::of_object(command, host::Json(command.to_json()));
    EXPECT_EQ(extract_token_usage_from_tool_output(output), json(c.expected));
  }
}

}  // namespace
}  // namespace tavren_agents::utils
