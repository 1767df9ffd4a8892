// The arithmetic tools in their three forms, and the ADK and MCP tools made from one operation
// description.
#include <gtest/gtest.h>

#include <limits>

#include "examples/tools/adk_arithmetic_tools.hpp"
#include "examples/tools/langchain_arithmetic_tools.hpp"
#include "host/errors.hpp"
#include "host/task.hpp"
#include "platform/google_adk/function_tool.hpp"
#include "platform/mcp/fast_mcp.hpp"

namespace tavren_agents::examples::tools {
namespace {

using host::Json;
using host::JsonObject;

TEST(ArithmeticTools, AddNumbersAnswersTextAndNeverRaises) {
  struct Case {
    JsonObject args;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {{{"a", 5}, {"b", 3}}, "8"},
      {{{"a", -2}, {"b", 2}}, "0"},
      // A whole number written as a float is that integer; a fraction is no integer.
      {{{"a", 5.0}, {"b", 3}}, "8"},
      {{{"a", 2.5}, {"b", 3}}, "Error: Could not add numbers. Reason: a must be an integer, got float"},
      {{{"a", "5"}, {"b", 3}}, "Error: Could not add numbers. Reason: a must be an integer, got str"},
      {{{"a", 1}}, "Error: Could not add numbers. Reason: b must be an integer, got missing"},
      {{{"a", std::numeric_limits<std::int64_t>::max()}, {"b", 1}}, "Error: Could not add numbers. Reason: integer overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(host::to_json_text(c.args));
    EXPECT_EQ(add_numbers_operation().call(c.args), Json(c.answer));
  }
  EXPECT_EQ(add_numbers(5, 3), "8");
  // The LangChain tool answers the same, and its schema refuses what is not an integer.
  EXPECT_EQ(add_numbers_tool()->invoke(JsonObject{{"a", -2}, {"b", 2}}).value(), Json("0"));
  EXPECT_EQ(add_numbers_tool()->invoke(JsonObject{{"a", 5.0}, {"b", 2}}).value(), Json("7"));
  EXPECT_THROW(add_numbers_tool()->invoke(JsonObject{{"a", "x"}, {"b", 2}}), host::ValidationError);
  EXPECT_EQ(add_numbers_tool()->description, LANGCHAIN_ADD_NUMBERS_DOC);
}

TEST(ArithmeticTools, SumNumbersAnnouncesItselfEvenWhenTheAdditionFails) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(sum_numbers(5, 3), 8);
  EXPECT_EQ(sum_numbers_operation().call(JsonObject{{"a", -7}, {"b", 2}}), Json(-5));
  EXPECT_THROW(sum_numbers_operation().call(JsonObject{{"a", "x"}, {"b", 2}}), host::TypeError);
  EXPECT_THROW(sum_numbers(std::numeric_limits<std::int64_t>::max(), 1), host::ValueError);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Tool executed: sum_numbers(5, 3)\n"
            "Tool executed: sum_numbers(-7, 2)\n"
            "Tool executed: sum_numbers(x, 2)\n"
            "Tool executed: sum_numbers(9223372036854775807, 1)\n");
}

TEST(PlainOperation, AdkAndMcpToolsTellTheModelTheSameThing) {
  const PlainOperation& operation = add_numbers_operation();
  auto adk_tool = make_adk_function_tool(operation);
  const auto declaration = adk_tool->_get_declaration();
  ASSERT_TRUE(declaration);
  EXPECT_EQ(declaration->name, "add_numbers");
  EXPECT_EQ(declaration->description, ADK_ADD_NUMBERS_DOC);
  EXPECT_EQ(Json(*declaration->parameters),
            host::parse_json(R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"integer"}},)"
                             R"("required":["a","b"]})"));

  mcp::FastMCP server("arithmetic");
  register_mcp_tool(server, operation);
  register_mcp_tool(server, sum_numbers_operation());
  const auto listed = server.tools();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "add_numbers");
  EXPECT_EQ(listed[0].description, std::string(ADK_ADD_NUMBERS_DOC));
  EXPECT_EQ(Json(listed[0].inputSchema),
            host::parse_json(R"({"properties":{"a":{"title":"A","type":"integer"},"b":{"title":"B","type":"integer"}},)"
                             R"("required":["a","b"],"title":"add_numbersArguments","type":"object"})"));

  testing::internal::CaptureStdout();
  const auto [adk_answer, mcp_text, mcp_sum, mcp_refused] = host::run_blocking([&]() -> host::Task<std::tuple<Json, JsonObject, JsonObject, JsonObject>> {
    JsonObject adk_args{{"a", 5}, {"b", 3}};
    Json from_adk = co_await adk_tool->run_async(std::move(adk_args));
    JsonObject call{{"name", "add_numbers"}, {"arguments", JsonObject{{"a", 5}, {"b", 3}}}};
    JsonObject text = co_await server.handle_request("tools/call", call);
    JsonObject sum_call{{"name", "sum_numbers"}, {"arguments", JsonObject{{"a", 2}, {"b", 2}}}};
    JsonObject sum = co_await server.handle_request("tools/call", sum_call);
    JsonObject bad_call{{"name", "sum_numbers"}, {"arguments", JsonObject{{"a", "x"}, {"b", 2}}}};
    JsonObject refused = co_await server.handle_request("tools/call", bad_call);
    co_return std::tuple{from_adk, text, sum, refused};
  }());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(adk_answer, Json("8"));
  EXPECT_EQ(*host::find_path(mcp_text, {"content"}), host::parse_json(R"([{"type":"text","text":"8"}])"));
  EXPECT_EQ(*host::find_path(mcp_sum, {"content"}), host::parse_json(R"([{"type":"text","text":"4"}])"));
  // The schema is checked before the operation runs.
  EXPECT_EQ(mcp_refused.at("isError"), Json(true));
}

}  // namespace
}  // namespace tavren_agents::examples::tools
