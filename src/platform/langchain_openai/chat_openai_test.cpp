// The chat model against a loopback chat-completions fake.
#include "platform/langchain_openai/chat_openai.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "host/testing/scoped_env_var.hpp"
#include "host/testing/thread_gate.hpp"

#include "platform/langchain_core/structured_tool.hpp"
#include "platform/minio/testing/threaded_server.hpp"
#include "platform/tavren_inference/providers/fake_provider.hpp"

namespace langchain_openai {
namespace {

using namespace langchain_core;
using tavren_inference::providers::testing::error_of;
using tavren_inference::providers::testing::FakeProvider;
using tavren_inference::providers::testing::with_fake;

ChatOpenAI::Options options_for(const FakeProvider& fake, bool streaming) {
  ChatOpenAI::Options options;
  options.model = "gpt-4o";
  options.temperature = 0.0;
  options.streaming = streaming;
  options.base_url = fake.base_url() + "/v1";
  options.api_key = "sk-chat-secret";
  options.max_retries = 0;
  return options;
}

TEST(ChatOpenAI, BindsToolsAndConvertsEveryMessageKind) {
  with_fake("POST /v1/chat/completions", [](FakeProvider& fake) -> host::Task<void> {
    fake.reply_json(host::parse_json(R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,
        "tool_calls":[{"id":"call_2","type":"function","function":{"name":"add","arguments":"{\"a\":5}"}}]},
        "finish_reason":"tool_calls"}],"usage":{"prompt_tokens":10,"completion_tokens":3}})"));
    auto model = std::make_shared<ChatOpenAI>(options_for(fake, false));
    auto add = tool("add", "Adds", make_args_schema({{"a", "integer"}}), [](host::JsonObject) { return 1; });
    std::vector<MessagePtr> messages{
        std::make_shared<SystemMessage>("Sys."), std::make_shared<HumanMessage>("Add"),
        std::make_shared<AIMessage>(host::Json(""), std::vector<host::JsonObject>{{{"name", "add"}, {"args", host::JsonObject{{"a", 1}}}, {"id", "call_1"}}}),
        std::make_shared<ToolMessage>("1", "call_1")};
    std::vector<ToolPtr> tools{add};
    auto bound = model->bind_tools(tools);
    RunnableConfig config;
    AIMessage answer = co_await bound->ainvoke(messages, config);
    if (answer.tool_calls.size() != 1) {
      ADD_FAILURE();
      co_return;
    }
    EXPECT_EQ(answer.tool_calls[0].at("name"), "add");
    EXPECT_EQ(answer.tool_calls[0].at("args"), (host::Json{{"a", 5}}));
    EXPECT_EQ(answer.usage_metadata->at("total_tokens"), 13);
    EXPECT_EQ(answer.response_metadata, (host::JsonObject{{"model_name", "gpt-4o"}, {"finish_reason", "tool_calls"}}));
    host::JsonObject body = fake.body(0);
    EXPECT_EQ(fake.requests().at(0).header("Authorization"), "Bearer sk-chat-secret");
    EXPECT_EQ(body.at("model"), "gpt-4o");
    EXPECT_EQ(body.at("temperature"), 0.0);
    EXPECT_EQ(body.at("tools").at(0).at("function").at("name"), "add");
    EXPECT_EQ(body.at("messages"), host::parse_json(R"([{"role":"system","content":"Sys."},{"role":"user","content":"Add"},
        {"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"add","arguments":"{\"a\":1}"}}]},
        {"role":"tool","tool_call_id":"call_1","content":"1"}])"));
    EXPECT_EQ(host::to_json_text(model->to_json()).find("sk-chat-secret"), std::string::npos);
  });
}

TEST(ChatOpenAI, AWholeAnswerWithoutToolCallsEndsItsTurnWithStop) {
  with_fake("POST /v1/chat/completions", [](FakeProvider& fake) -> host::Task<void> {
    fake.reply_json(host::parse_json(R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Done."},
        "finish_reason":"stop"}]})"));
    auto model = std::make_shared<ChatOpenAI>(options_for(fake, false));
    std::vector<MessagePtr> messages{std::make_shared<HumanMessage>("hi")};
    RunnableConfig config;
    AIMessage answer = co_await model->ainvoke(messages, config);
    EXPECT_EQ(answer.text(), "Done.");
    EXPECT_EQ(answer.response_metadata, (host::JsonObject{{"model_name", "gpt-4o"}, {"finish_reason", "stop"}}));
  });
}

// A chat-completions server on a thread of its own that answers every request "Done." and keeps
// the requests.
struct DoneServer {
  std::shared_ptr<minio::testing::RequestLog> log = std::make_shared<minio::testing::RequestLog>();
  minio::testing::ThreadedServer server{
      {{"POST", "/v1/chat/completions", [log = log](net::ServerRequest& request) -> host::Task<net::ServerResponse> {
          log->add(request);
          co_return net::ServerResponse::json(host::parse_json(
              R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Done."},"finish_reason":"stop"}]})"));
        }}}};

  std::shared_ptr<ChatOpenAI> model() const {
    ChatOpenAI::Options options;
    options.model = "gpt-4o";
    options.base_url = server.base_url() + "/v1";
    options.api_key = "sk-chat-secret";
    options.max_retries = 0;
    return std::make_shared<ChatOpenAI>(options);
  }
};

TEST(ChatOpenAI, BlockingInvokesReuseTheirConnection) {
  DoneServer done;
  auto model = done.model();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(model->invoke({std::make_shared<HumanMessage>("hi")}).text(), "Done.");
  std::set<std::uint16_t> ports;
  for (const auto& request : done.log->all()) ports.insert(request.remote_port);
  EXPECT_EQ(done.log->size(), 3u);
  EXPECT_EQ(ports.size(), 1u);
}

TEST(ChatOpenAI, StreamsChunksAsTheyArrive) {
  with_fake("POST /v1/chat/completions", [](FakeProvider& fake) -> host::Task<void> {
    fake.reply_sse({R"({"choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}]})",
                    R"({"choices":[{"index":0,"delta":{"content":" there"},"finish_reason":"stop"}]})",
                    R"({"choices":[],"usage":{"prompt_tokens":2,"completion_tokens":2}})", "[DONE]"});
    auto model = std::make_shared<ChatOpenAI>(options_for(fake, true));
    std::vector<MessagePtr> messages{std::make_shared<HumanMessage>("hi")};
    auto stream = model->astream(messages);
    std::vector<std::string> texts;
    std::optional<AIMessageChunk> total;
    while (auto chunk = co_await stream.next()) {
      texts.push_back(chunk->text());
      if (total)
        *total += *chunk;
      else
        total = *chunk;
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Hi", " there", ""}));
    if (!total) co_return;
    EXPECT_EQ(total->text(), "Hi there");
    EXPECT_EQ(total->response_metadata.at("finish_reason"), "stop");
    EXPECT_EQ(total->usage_metadata->at("output_tokens"), 2);
    EXPECT_EQ(fake.body(0).at("stream"), true);
  });
}

// A streaming model awaited whole still streams, and an answer the server cut short says so:
// only "stop" makes an answer final for the agents.
TEST(ChatOpenAI, AnAnswerCutShortKeepsTheServersFinishReason) {
  with_fake("POST /v1/chat/completions", [](FakeProvider& fake) -> host::Task<void> {
    fake.reply_sse({R"({"choices":[{"index":0,"delta":{"content":"It is sunny"},"finish_reason":null}]})",
                    R"({"choices":[{"index":0,"delta":{"content":" in Par"},"finish_reason":"length"}]})", "[DONE]"});
    auto model = std::make_shared<ChatOpenAI>(options_for(fake, true));
    std::vector<MessagePtr> messages{std::make_shared<HumanMessage>("hi")};
    RunnableConfig config;
    AIMessage answer = co_await model->ainvoke(messages, config);
    EXPECT_EQ(answer.text(), "It is sunny in Par");
    EXPECT_EQ(answer.response_metadata.at("finish_reason"), "length");
    EXPECT_EQ(fake.body(0).at("stream"), true);
  });
}

// A model is made without a key; calling it without one fails before any request and names the
// variable that would give it.
TEST(ChatOpenAI, WithoutAKeyACallFailsBeforeAnyRequest) {
  with_fake("POST /v1/chat/completions", [](FakeProvider& fake) -> host::Task<void> {
    host::testing::ScopedEnvVar no_key("OPENAI_API_KEY", nullptr);
    ChatOpenAI::Options options = options_for(fake, false);
    options.api_key.clear();
    auto model = std::make_shared<ChatOpenAI>(options);
    std::vector<MessagePtr> messages{std::make_shared<HumanMessage>("hi")};
    RunnableConfig config;
    EXPECT_EQ(co_await error_of(model->ainvoke(messages, config)),
              "OpenAI API key not set: set the OPENAI_API_KEY environment variable or pass an API key");
    EXPECT_TRUE(fake.requests().empty());
  });
}

// A user message that holds the first thread reading its type, which the model does while it
// builds its request, after it has the call's tools in hand.
class GatedHumanMessage : public HumanMessage {
 public:
  GatedHumanMessage(std::string text, host::testing::ThreadGate& gate) : HumanMessage(host::Json(std::move(text))), gate_(gate) {}
  std::string_view type() const noexcept override {
    gate_.hold();
    return HumanMessage::type();
  }

 private:
  host::testing::ThreadGate& gate_;
};

// One model bound to different tools by two agents, called on two threads: the first call is held
// while it builds its request and the second is sent meanwhile. Each request carries its own tools.
TEST(ChatOpenAIConcurrency, BindingsOfOneModelCalledOnTwoThreadsEachSendTheirOwnTools) {
  DoneServer done;
  auto model = done.model();
  auto named = [](const char* name) {
    return tool(name, "d", make_args_schema({}), [](host::JsonObject) { return 1; });
  };
  auto weather = model->bind_tools({named("forecast")});
  auto math = model->bind_tools({named("add")});
  host::testing::ThreadGate gate;
  std::thread first([&] {
    std::vector<MessagePtr> messages{std::make_shared<GatedHumanMessage>("Weather?", gate)};
    host::run_blocking(weather->ainvoke(std::move(messages)));
  });
  gate.wait_reached();
  std::thread second([&] {
    std::vector<MessagePtr> messages{std::make_shared<HumanMessage>("Sum?")};
    host::run_blocking(math->ainvoke(std::move(messages)));
  });
  second.join();
  gate.open();
  first.join();

  const auto requests = done.log->all();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& [index, question, tool_name] :
       {std::tuple{0, "Sum?", "add"}, std::tuple{1, "Weather?", "forecast"}}) {
    host::JsonObject body = host::parse_json_object(requests.at(index).body);
    EXPECT_EQ(body.at("messages").at(0).at("content"), question);
    ASSERT_EQ(body.at("tools").as_array().size(), 1u);
    EXPECT_EQ(body.at("tools").at(0).at("function").at("name"), tool_name);
  }
}

}  // namespace
}  // namespace langchain_openai
