#include "platform/google_adk/function_tool.hpp"

#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "platform/google_adk/genai_types.hpp"

namespace google_adk {
namespace {

Function echo_function() {
  host::JsonObject schema{{"type", "object"}, {"properties", {{"x", {{"type", "integer"}}}}}};
  return Function{"echo", "Echoes its arguments.", schema,
                  [](host::JsonObject arguments) -> host::Task<host::Json> { co_return host::Json(arguments); }};
}

TEST(FunctionTool, DeclaresTheFunctionAndRunsItWithTheArgumentsUnchanged) {
  FunctionTool tool(echo_function());
  EXPECT_EQ(tool.class_name(), "FunctionTool");
  EXPECT_EQ(tool.name, "echo");
  EXPECT_EQ(tool.description, "Echoes its arguments.");
  // A renamed tool declares its new name; the function itself is untouched.
  tool.name = "echo_renamed";
  auto declaration = tool._get_declaration();
  ASSERT_TRUE(declaration);
  EXPECT_EQ(host::Json(declaration->to_json()),
            host::parse_json(R"({"name":"echo_renamed","description":"Echoes its arguments.",)"
                             R"("parameters":{"type":"object","properties":{"x":{"type":"integer"}}}})"));
  EXPECT_EQ(tool.func.name, "echo");
  // Arguments the schema does not know still arrive, in their order.
  host::JsonObject args{{"y", "b"}, {"x", 1}};
  auto result = host::run_blocking(tool.run_async(args));
  EXPECT_EQ(host::to_json_text(result), R"({"y":"b","x":1})");
}

TEST(FunctionTool, RefusesAFunctionWithoutANameOrBody) {
  auto unnamed = echo_function();
  unnamed.name.clear();
  EXPECT_THROW(FunctionTool{unnamed}, host::ValueError);
  auto empty = echo_function();
  empty.call = nullptr;
  EXPECT_THROW(FunctionTool{empty}, host::ValueError);
}

TEST(Part, TextAndInlineBytesInTheirWireForm) {
  EXPECT_EQ(host::to_json_text(genai::Part::from_text("").to_json()), R"({"text":""})");
  std::string bytes("\x00\xff", 2);
  auto part = genai::Part::from_bytes(bytes, "image/png");
  ASSERT_TRUE(part.inline_data);
  EXPECT_EQ(part.inline_data->data, bytes);
  EXPECT_FALSE(part.text);
  EXPECT_EQ(host::to_json_text(part.to_json()), R"({"inlineData":{"mimeType":"image/png","data":"AP8="}})");
  EXPECT_EQ(host::to_json_text(genai::Part::from_bytes("a", std::nullopt).to_json()), R"({"inlineData":{"data":"YQ=="}})");
}

}  // namespace
}  // namespace google_adk
