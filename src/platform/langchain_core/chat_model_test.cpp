/*
 * Tests tool binding, event reporting and the one-chunk fallback of chat models without a real
 * model. The fake model answers with the names of the tools that reach it, so the answer text
 * shows which tools a binding passed down and in what order. Its streams flag selects the path
 * that generate and astream take.
 */
#include "platform/langchain_core/chat_model.hpp"

#include <gtest/gtest.h>

#include "platform/langchain_core/run_events.hpp"
#include "platform/langchain_core/structured_tool.hpp"

namespace langchain_core {
namespace {

// Answers with the names of the tools it was offered; streams them one per chunk when asked to.
class EchoToolsModel : public BaseChatModel {
 public:
  explicit EchoToolsModel(bool streams) : streams_(streams) {}

 protected:
  host::Task<AIMessage> _agenerate(const std::vector<MessagePtr>&, const std::vector<JsonObject>& tools,
                                   const RunnableConfig&) override {
    co_return AIMessage(Json(names(tools)));
  }
  bool _supports_streaming() const noexcept override { return streams_; }
  host::AsyncGenerator<AIMessageChunk> _astream(std::vector<MessagePtr>, std::vector<JsonObject> tools,
                                                RunnableConfig) override {
    // The generator runs after this function has returned, so the tools are captured by value; a
    // reference to the parameter would dangle.
    return host::make_generator<AIMessageChunk>([tools](host::Yield<AIMessageChunk> yield) -> host::Task<> {
      for (const auto& t : tools) co_await yield(AIMessageChunk(Json(std::string(t.at("name").as_string()) + ";")));
    });
  }

 private:
  // Each name is closed by a semicolon: tools a and b give "a;b;" and no tools give "". The
  // streamed pieces use the same form, so joined together they equal the whole answer.
  static std::string names(const std::vector<JsonObject>& tools) {
    std::string out;
    for (const auto& t : tools) out += std::string(t.at("name").as_string()) + ";";
    return out;
  }
  bool streams_;
};

// The tests read just the name; the body is there because a tool needs one.
ToolPtr named(const char* name) {
  return tool(name, "", make_args_schema({}), [](host::JsonObject) { return "x"; });
}

TEST(ChatModel, BindingToolsGivesANewModelAndLeavesTheOriginalAlone) {
  auto model = std::make_shared<EchoToolsModel>(false);
  auto a = model->bind_tools({named("a")});
  // Binding on top of a shows that tools are replaced: adding them would answer "a;a;b;".
  auto ab = a->bind_tools({named("a"), named("b")});
  std::vector<MessagePtr> prompt{make_message<HumanMessage>("hi")};
  EXPECT_EQ(host::run_blocking(model->ainvoke(prompt)).content, "");
  EXPECT_EQ(host::run_blocking(a->ainvoke(prompt)).content, "a;");
  EXPECT_EQ(host::run_blocking(ab->ainvoke(prompt)).content, "a;b;");
  // The second binding must hold the original model itself, not the binding a it was made from.
  EXPECT_EQ(dynamic_cast<BoundChatModel&>(*ab).bound(), model);
}

TEST(ChatModel, StreamingModelsReportChunksInsideAnEventStream) {
  class Collect : public RunEventSink {
   public:
    std::vector<JsonObject> events;

   protected:
    void push(JsonObject e) override { events.push_back(std::move(e)); }
  };
  auto sink = std::make_shared<Collect>();
  auto model = std::make_shared<EchoToolsModel>(true)->bind_tools({named("x"), named("y")});
  AIMessage answer = host::run_blocking([&]() -> host::Task<AIMessage> {
    // The sink is set in the coroutine that awaits the model, because generate looks up the
    // current sink when it runs, and is reset before the coroutine ends so that it does not stay
    // set for later work.
    auto token = set_run_event_sink(sink);
    std::vector<MessagePtr> prompt{make_message<HumanMessage>("hi")};
    AIMessage out = co_await model->ainvoke(prompt);
    reset_run_event_sink(token);
    co_return out;
  }());
  EXPECT_EQ(answer.content, "x;y;");
  std::vector<std::string> kinds;
  for (const auto& e : sink->events) kinds.push_back(std::string(e.at("event").as_string()));
  EXPECT_EQ(kinds, (std::vector<std::string>{"on_chat_model_start", "on_chat_model_stream", "on_chat_model_stream",
                                             "on_chat_model_end"}));
  // Event 0 is the start, so events 1 and 2 are the chunks for x and y.
  EXPECT_EQ(sink->events[2].at("data").at("chunk").at("content"), "y;");
}

TEST(ChatModel, AModelThatCannotStreamGivesOneChunk) {
  auto model = std::make_shared<EchoToolsModel>(false)->bind_tools({named("only")});
  auto chunks = host::run_blocking([&]() -> host::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto gen = model->astream({make_message<HumanMessage>("hi")});
    while (auto c = co_await gen.next()) out.push_back(c->text());
    co_return out;
  }());
  // The binding reports its base's lack of streaming, so astream takes the _agenerate path and
  // wraps "only;" in a single chunk.
  EXPECT_EQ(chunks, std::vector<std::string>{"only;"});
}

}  // namespace
}  // namespace langchain_core
