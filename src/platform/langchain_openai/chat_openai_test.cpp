// The chat model against a loopback chat-completions fake.
#include "platform/langchain_openai/chat_openai.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include "host/testing/scoped_env_var.hpp"
#include "host/testing/thread_gate.hpp"

#include "platform/langchain_core/structured_tool.hpp"
#include "platform/minio/testing/threaded_server.hpp"
#include "platform/tavren_inference/providers/testing/fake_provider.hpp"

namespace langchain_openai {
namespace {

using namespace langchain_core;
using tavren_inference::providers::testing::error_of;
using tavren_inference::providers::testing::EventRecorder;
using tavren_inference::providers::testing::FakeProvider;
using tavren_inference::providers::testing::large_content_stream;
using tavren_inference::providers::testing::LargeContentStream;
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

// Whatever the server said of how the answer ended reaches the response metadata, whole or
// streamed: only "stop" makes an answer final for the agents. A refusal is the answer's text.
TEST(ChatOpenAI, AnAnswerKeepsTheServersFinishReasonAndItsRefusal) {
  struct Case {
    const char* name;
    bool streaming;
    std::vector<std::string> reply;  // one JSON body, or the streamed pieces
    std::string text, finish_reason;
  };
  const std::vector<Case> cases = {
      {"cut at the limit", false, {R"({"choices":[{"index":0,"message":{"role":"assistant","content":"It was"},"finish_reason":"length"}]})"},
       "It was", "length"},
      {"filtered", false, {R"({"choices":[{"index":0,"message":{"role":"assistant","content":""},"finish_reason":"content_filter"}]})"},
       "", "content_filter"},
      {"refused", false,
       {R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"refusal":"I can't help with that."},"finish_reason":"stop"}]})"},
       "I can't help with that.", "stop"},
      {"refused, streamed", true,
       {R"({"choices":[{"index":0,"delta":{"role":"assistant","refusal":"I can't help with that."},"finish_reason":"stop"}]})", "[DONE]"},
       "I can't help with that.", "stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with_fake("POST /v1/chat/completions", [&](FakeProvider& fake) -> host::Task<void> {
      if (c.streaming)
        fake.reply_sse(c.reply);
      else
        fake.reply_json(host::parse_json(c.reply.at(0)));
      ChatOpenAI::Options options = options_for(fake, c.streaming);
      options.max_tokens = 50;
      auto model = std::make_shared<ChatOpenAI>(options);
      std::vector<MessagePtr> messages{std::make_shared<HumanMessage>("hi")};
      RunnableConfig config;
      AIMessage answer = co_await model->ainvoke(messages, config);
      EXPECT_EQ(answer.text(), c.text);
      EXPECT_EQ(answer.response_metadata.at("finish_reason"), host::Json(c.finish_reason));
      // A server that is not OpenAI's own may know only max_tokens.
      EXPECT_EQ(fake.body(0).at("max_tokens"), 50);
    });
  }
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

// A server that sends its answer in large events: each comes as its chunk, and the answer whole.
TEST(ChatOpenAI, StreamsAnAnswerInLargeEventsWhole) {
  const LargeContentStream large = large_content_stream();
  const std::vector<std::string>& texts = large.texts;
  const std::vector<std::string>& events = large.events;
  with_fake("POST /v1/chat/completions", [&](FakeProvider& fake) -> host::Task<void> {
    fake.reply_sse(events);
    auto model = std::make_shared<ChatOpenAI>(options_for(fake, true));
    std::vector<MessagePtr> messages{std::make_shared<HumanMessage>("hi")};
    auto stream = model->astream(messages);
    std::vector<std::string> chunks;
    while (auto chunk = co_await stream.next())
      if (!chunk->text().empty()) chunks.push_back(chunk->text());
    EXPECT_EQ(chunks, texts);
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

// How one streamed call ended: the pieces it handed out, then the error it raised (empty when it
// ended cleanly).
struct StreamEnd {
  std::vector<std::string> pieces;
  std::string error;
};

// Reads `stream` to its end; `first_seen` is called once the first piece is in hand, while the
// stream waits for the next.
host::Task<StreamEnd> drain_chunks(host::AsyncGenerator<AIMessageChunk> stream, std::function<void()> first_seen) {
  StreamEnd end;
  try {
    while (auto chunk = co_await stream.next()) {
      end.pieces.push_back(chunk->text());
      if (end.pieces.size() == 1) first_seen();
    }
  } catch (const std::exception& e) {
    end.error = e.what();
  }
  co_return end;
}

// The streamed calls of this layer, each over a model or invoker that fails before its first
// piece (no key) or after it (the answer breaks off once the reader holds the first piece and
// waits for the next): every one ends, with the error, and keeps what it handed out before. A
// call that hangs fails under the bound instead.
TEST(ChatOpenAIStreamFailures, EveryStreamedCallEndsWithItsError) {
  using Call = std::function<host::Task<StreamEnd>(std::shared_ptr<ChatOpenAI>, const FakeProvider&,
                                                   std::function<void()> first_seen)>;
  std::vector<MessagePtr> hello{std::make_shared<HumanMessage>("hi")};
  const Call chat_astream = [&](std::shared_ptr<ChatOpenAI> model, const FakeProvider&, std::function<void()> first_seen) {
    return drain_chunks(model->astream(hello), std::move(first_seen));
  };
  const Call chat_ainvoke = [&](std::shared_ptr<ChatOpenAI> model, const FakeProvider&,
                                std::function<void()> first_seen) -> host::Task<StreamEnd> {
    first_seen();  // nobody reads pieces here: the answer may break off at once
    StreamEnd end;
    RunnableConfig config;
    end.error = co_await error_of(model->ainvoke(hello, config));
    co_return end;
  };
  const Call invoker_with_emitter = [](std::shared_ptr<ChatOpenAI>, const FakeProvider& fake,
                                       std::function<void()> first_seen) -> host::Task<StreamEnd> {
    first_seen();
    const char* key = std::getenv("OPENAI_API_KEY");
    auto invoker = fake.openai_invoker(key ? key : "");
    auto recorder = std::make_shared<EventRecorder>();
    std::vector<tavren_inference::Message> messages{tavren_inference::Message::user("hi")};
    StreamEnd end;
    auto emitter = EventRecorder::emitter(recorder);
    end.error = co_await error_of(invoker->invoke(messages, emitter));
    end.pieces = recorder->chunks();
    co_return end;
  };
  const std::string no_key = "OpenAI API key not set: set the OPENAI_API_KEY environment variable or pass an API key";
  struct Case {
    const char* name;
    const Call& call;
    bool keeps_pieces;
  };
  for (const Case& c : {Case{"ChatOpenAI.astream", chat_astream, true},
                        Case{"streaming ChatOpenAI.ainvoke", chat_ainvoke, false},
                        Case{"OpenAILMInvoker.invoke with an emitter", invoker_with_emitter, true}}) {
    for (const bool after_first : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (after_first ? ", failing after the first piece" : ", failing at the start"));
      host::testing::ScopedEnvVar key("OPENAI_API_KEY", after_first ? "sk-chat-secret" : nullptr);
      try {
        with_fake(
            "POST /v1/chat/completions",
            [&](FakeProvider& fake) -> host::Task<void> {
              auto release = std::make_shared<host::AsyncEvent>();
              std::vector<std::string> pieces{R"({"choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}]})"};
              fake.reply_sse_cut(std::move(pieces), release);
              ChatOpenAI::Options options = options_for(fake, true);
              options.api_key.clear();
              auto model = std::make_shared<ChatOpenAI>(options);
              std::function<void()> first_seen = [release] { release->set(); };
              const StreamEnd end = co_await c.call(model, fake, first_seen);
              if (!after_first) {
                EXPECT_EQ(end.error, no_key);
                EXPECT_TRUE(end.pieces.empty());
                EXPECT_TRUE(fake.requests().empty());
              } else {
                EXPECT_FALSE(end.error.empty());
                if (c.keeps_pieces) {
                  EXPECT_EQ(end.pieces, std::vector<std::string>{"Hi"});
                }
              }
            },
            10.0);
      } catch (const host::TimeoutError&) {
        ADD_FAILURE() << "the call did not end";
      }
    }
  }
}

// With retries on, an answer that breaks off after its first piece is not tried again: the
// piece the reader has is never sent twice, and the call ends with the error. One that breaks
// off before any piece is tried again.
TEST(ChatOpenAIStreamFailures, AStreamThatBreaksOffAfterAPieceIsNotRetriedFromTheStart) {
  const std::string start = R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})";
  const std::string hel = R"({"choices":[{"index":0,"delta":{"content":"Hel"},"finish_reason":null}]})";
  const std::vector<std::string> whole{start, hel, R"({"choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":"stop"}]})",
                                       "[DONE]"};
  for (const bool after_first_piece : {true, false}) {
    SCOPED_TRACE(after_first_piece ? "after the first piece" : "before any piece");
    with_fake(
        "POST /v1/chat/completions",
        [&](FakeProvider& fake) -> host::Task<void> {
          fake.reply_sse_cut(after_first_piece ? std::vector<std::string>{start, hel} : std::vector<std::string>{start});
          fake.reply_sse(whole);
          ChatOpenAI::Options options = options_for(fake, true);
          options.max_retries = 2;
          auto model = std::make_shared<ChatOpenAI>(options);
          std::vector<MessagePtr> messages{std::make_shared<HumanMessage>("hi")};
          const StreamEnd end = co_await drain_chunks(model->astream(messages), [] {});
          if (after_first_piece) {
            EXPECT_EQ(end.pieces, std::vector<std::string>{"Hel"});
            EXPECT_NE(end.error, "");
            EXPECT_EQ(fake.requests().size(), 1u);
          } else {
            EXPECT_EQ(end.pieces, (std::vector<std::string>{"Hel", "lo", ""}));
            EXPECT_EQ(end.error, "");
            EXPECT_EQ(fake.requests().size(), 2u);
          }
        },
        10.0);
  }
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
