#include "platform/tavren_inference/scripted_chat_model.hpp"

#include <gtest/gtest.h>

namespace tavren_inference {
namespace {

using langchain_core::HumanMessage;
using langchain_core::make_message;

TEST(ScriptedChatModel, AnswersFromTheScriptAndStreamsItsChunks) {
  auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedResponse>{
      ScriptedResponse::calls({ToolCall{"c1", "add", {{"a", 1}}}}, TokenUsage{3, 4}),
      ScriptedResponse::streamed({"The ", "answer"})});
  std::vector<langchain_core::MessagePtr> prompt{make_message<HumanMessage>("add")};
  langchain_core::AIMessage first = host::run_blocking(model->ainvoke(prompt));
  ASSERT_EQ(first.tool_calls.size(), 1u);
  EXPECT_EQ(host::Json(first.tool_calls[0]), (host::JsonObject{{"name", "add"}, {"args", {{"a", 1}}}, {"id", "c1"}}));
  EXPECT_EQ(first.response_metadata.at("finish_reason"), "tool_calls");
  EXPECT_EQ(first.usage_metadata->at("total_tokens"), 7);

  auto pieces = host::run_blocking([&]() -> host::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto stream = model->astream(prompt);
    while (auto chunk = co_await stream.next()) {
      out.push_back(chunk->text());
      if (out.size() == 2) {
        EXPECT_EQ(chunk->response_metadata.at("finish_reason"), "stop");
      }
    }
    co_return out;
  }());
  EXPECT_EQ(pieces, (std::vector<std::string>{"The ", "answer"}));
  EXPECT_EQ(model->call_count(), 2u);
  EXPECT_EQ(model->calls()[0].messages[0]->text(), "add");
}

}  // namespace
}  // namespace tavren_inference
