/*
 * Runs invokers against scripted responses to pin down retries, timeouts, tool sets, streaming and
 * building through the registry. Each script is used up in order, one response per attempt, so the
 * number of recorded calls shows how often an invoker tried. Asynchronous calls are driven to
 * their end by host::run_blocking, and the recorded calls are then compared with what was sent.
 */
#include "platform/tavren_inference/lm_invoker.hpp"

#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "platform/langchain_core/structured_tool.hpp"
#include "platform/tavren_core/stream_event_handler.hpp"
#include "platform/tavren_inference/lm_invoker_registry.hpp"
#include "platform/tavren_inference/scripted_lm_invoker.hpp"

namespace tavren_inference {
namespace {

// No base delay and no jitter: retries follow at once and the tests stay quick and repeatable.
// Without a timeout argument, attempts have no limit set here.
tavren_core::RetryConfig fast_retries(int n, std::optional<double> timeout = std::nullopt) {
  tavren_core::RetryConfig r;
  r.max_retries = n;
  r.base_delay = 0.0;
  r.jitter = false;
  r.timeout = timeout;
  return r;
}

LMInvokerConfig with_retries(tavren_core::RetryConfig r) {
  LMInvokerConfig c;
  c.retry_config = r;
  return c;
}

// Three rules in turn: a connection error is tried again, a ValueError is not, and the error
// reaches the caller once the retries are used up.
TEST(LMInvoker, RetriesTransientFailuresOnly) {
  ScriptedLMInvoker flaky({ScriptedResponse::failure(host::ConnectionError("reset")),
                           ScriptedResponse::failure(host::ConnectionError("reset")), ScriptedResponse::answer("ok")},
                          ModelId(ModelProvider::OPENAI, "m"), with_retries(fast_retries(2)));
  EXPECT_EQ(host::run_blocking(flaky.invoke({Message::user("hi")})).response, "ok");
  // Two retries on top of the first attempt: two failures and the answer make three calls.
  EXPECT_EQ(flaky.call_count(), 3u);

  // Three retries are allowed, yet the second response must stay unused: had the ValueError been
  // retried, the call would return "never" instead of throwing.
  ScriptedLMInvoker broken({ScriptedResponse::failure(host::ValueError("bad request")), ScriptedResponse::answer("never")},
                           ModelId(ModelProvider::OPENAI, "m"), with_retries(fast_retries(3)));
  EXPECT_THROW(host::run_blocking(broken.invoke({Message::user("hi")})), host::ValueError);
  EXPECT_EQ(broken.call_count(), 1u);

  // One retry means two attempts, which is just the two scripted failures, so the script does not
  // run dry and the error seen is the connection error.
  ScriptedLMInvoker exhausted({ScriptedResponse::failure(host::ConnectionError("a")),
                               ScriptedResponse::failure(host::ConnectionError("b"))},
                              ModelId(ModelProvider::OPENAI, "m"), with_retries(fast_retries(1)));
  EXPECT_THROW(host::run_blocking(exhausted.invoke({Message::user("hi")})), host::ConnectionError);
}

TEST(LMInvoker, AnAttemptThatOutlastsTheTimeoutIsTriedAgain) {
  ScriptedResponse slow = ScriptedResponse::answer("late");
  // A hundred times the 0.05 timeout below, so the first attempt cannot finish in time even on a
  // slow machine. The single retry then takes the second response.
  slow.delay = 5.0;
  ScriptedLMInvoker invoker({slow, ScriptedResponse::answer("in time")}, ModelId(ModelProvider::OPENAI, "m"),
                            with_retries(fast_retries(1, 0.05)));
  EXPECT_EQ(host::run_blocking(invoker.invoke({Message::user("hi")})).response, "in time");
}

// The first call is still waiting on its delay when the tools are replaced, so the two recorded
// calls show which set each one used.
TEST(LMInvoker, ACallKeepsTheToolSetItStartedWith) {
  auto tool = [](const char* name) {
    return langchain_core::tool(name, "d", langchain_core::make_args_schema({}), [](host::JsonObject) { return "x"; });
  };
  ScriptedResponse slow = ScriptedResponse::answer("a");
  slow.delay = 0.02;
  ScriptedLMInvoker invoker({slow, ScriptedResponse::answer("b")});
  invoker.set_tools({tool("first")});
  host::run_blocking([&]() -> host::Task<> {
    // Message lists are built outside co_await expressions: GCC 12 mishandles braced lists there.
    std::vector<Message> one{Message::user("1")}, two{Message::user("2")};
    auto call = host::create_task(invoker.invoke(one));
    // Gives the first call time to start with the old tools. It must stay shorter than that call's
    // delay of 0.02, or the call would be over before the change.
    co_await host::sleep(0.005);
    invoker.set_tools({tool("second"), tool("third")});
    co_await invoker.invoke(two);
    // Awaited before the coroutine ends, so the slow call is finished when the records are read.
    co_await call.result();
  }());
  auto calls = invoker.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The slow call comes first in the records although its answer comes last: they follow the order
  // in which calls began.
  EXPECT_EQ(calls[0].tool_names(), std::vector<std::string>{"first"});
  EXPECT_EQ(calls[1].tool_names(), (std::vector<std::string>{"second", "third"}));
  EXPECT_EQ(calls[1].messages[0].text(), "2");
}

// An empty tool pointer is refused with its position, at construction and when tools are set.
TEST(LMInvoker, AnEmptyToolIsRefusedWithItsPosition) {
  langchain_core::ToolPtr tool =
      langchain_core::tool("t", "d", langchain_core::make_args_schema({}), [](host::JsonObject) { return "x"; });
  LMInvokerConfig config;
  config.tools = {tool, nullptr};
  // Positions count from 0: the null pointer is the second of two tools, hence "1 of 2".
  const std::string expected = "Tool at position 1 of 2 is empty (a null tool pointer)";
  try {
    ScriptedLMInvoker refused(std::vector<ScriptedResponse>{}, ModelId(ModelProvider::OPENAI, "m"), config);
    // Reached only when nothing was thrown. Without it, an accepted null tool would let the test
    // pass unnoticed.
    ADD_FAILURE() << "accepted";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.what(), expected);
  }
  ScriptedLMInvoker invoker;
  invoker.set_tools({tool});
  try {
    invoker.set_tools({tool, nullptr});
    ADD_FAILURE() << "accepted";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.what(), expected);
  }
  // The tools it had stay.
  EXPECT_EQ(invoker.tools()->size(), 1u);
}

// The first call gets an emitter and the second does not, so one script covers both a streamed
// answer and a plain tool call.
TEST(ScriptedLMInvoker, StreamsChunksToTheEmitterAndReturnsTheOutput) {
  auto handler = std::make_shared<tavren_core::StreamEventHandler>();
  auto emitter = std::make_shared<tavren_core::EventEmitter>(std::vector<std::shared_ptr<tavren_core::EventHandler>>{handler});
  ScriptedLMInvoker invoker({ScriptedResponse::streamed({"Hel", "lo"}, TokenUsage{12, 30}),
                             ScriptedResponse::calls({ToolCall{"c1", "add", {{"a", 1}}}})});
  auto [first, second, pieces] = host::run_blocking(
      [&]() -> host::Task<std::tuple<LMOutput, LMOutput, std::vector<std::string>>> {
        std::vector<Message> first_prompt{Message::system("sys"), Message::user("hi")};
        std::vector<Message> second_prompt{Message::user(std::vector<ToolResult>{{"c0", "3"}})};
        LMOutput a = co_await invoker.invoke(first_prompt, emitter);
        LMOutput b = co_await invoker.invoke(second_prompt);
        // The emitter is closed before the handler's stream is read, as the loop below goes on
        // until next() yields nothing.
        co_await emitter->close();
        // Each event is a JSON text, and the answer's piece is under its "value".
        std::vector<std::string> seen;
        auto stream = handler->stream();
        while (auto t = co_await stream.next()) seen.push_back(std::string(host::parse_json_object(*t).at("value").as_string()));
        co_return std::make_tuple(a, b, seen);
      }());
  // The pieces "Hel" and "lo" reach the handler separately, while the returned output holds them
  // joined.
  EXPECT_EQ(first.response, "Hello");
  EXPECT_EQ(first.token_usage, (TokenUsage{12, 30}));
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo"}));
  ASSERT_EQ(second.tool_calls.size(), 1u);
  EXPECT_EQ(second.tool_calls[0].name, "add");
  auto calls = invoker.calls();
  EXPECT_TRUE(calls[0].had_event_emitter);
  EXPECT_EQ(calls[1].messages[0].tool_results()[0].output, "3");
  // Both scripted responses are used, so a third call has nothing to answer with and fails.
  EXPECT_THROW(host::run_blocking(invoker.invoke({Message::user("again")})), host::RuntimeError);
}

TEST(LMInvokerRegistry, BuildsThroughTheProvidersFactoryAndPutsBackTheOneItReplaced) {
  // Read before the registration, so the last check holds whether or not the provider had a
  // factory.
  const bool had_factory = has_lm_invoker(ModelProvider::ANTHROPIC);
  {
    // Declared before the registration because the factory writes to it by reference; locals are
    // destroyed in reverse order, so the registration goes first.
    host::Json seen_credentials;
    LMInvokerRegistration reg(ModelProvider::ANTHROPIC, [&](const ModelId& id, const host::Json& credentials,
                                                            const LMInvokerConfig& config) -> LMInvokerPtr {
      seen_credentials = credentials;
      return std::make_shared<ScriptedLMInvoker>(std::vector<ScriptedResponse>{}, id, config);
    });
    LMInvokerConfig config;
    config.output_analytics = true;
    config.tools = {langchain_core::tool("t", "", langchain_core::make_args_schema({}), [](host::JsonObject) { return 1; })};
    auto invoker = build_lm_invoker("anthropic/claude-3", "sk-key", config);
    EXPECT_EQ(invoker->model_provider(), "anthropic");
    EXPECT_EQ(invoker->model_name(), "claude-3");
    EXPECT_TRUE(invoker->output_analytics());
    EXPECT_EQ(invoker->tools()->size(), 1u);
    EXPECT_EQ(seen_credentials, "sk-key");
    // Two refusals that come before the factory is asked: 42 is neither null, a text nor a map,
    // and "anthropic" has no "/" to split at.
    EXPECT_THROW(build_lm_invoker("anthropic/claude-3", 42), host::TypeError);
    EXPECT_THROW(build_lm_invoker("anthropic"), host::ValueError);
    // Without a factory the provider cannot be built; the registration's end puts back what was.
    unregister_lm_invoker(ModelProvider::ANTHROPIC);
    EXPECT_THROW(build_lm_invoker("anthropic/claude-3"), host::ValueError);
  }
  EXPECT_EQ(has_lm_invoker(ModelProvider::ANTHROPIC), had_factory);
}

}  // namespace
}  // namespace tavren_inference
