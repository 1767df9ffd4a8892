#include "platform/google_adk/runner.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <cstdlib>

#include "host/errors.hpp"
#include "net/testing/async_test.hpp"
#include "platform/google_adk/langchain_tool.hpp"
#include "platform/langchain_core/structured_tool.hpp"
#include "platform/tavren_inference/scripted_lm_invoker.hpp"

namespace google_adk {
namespace {

namespace ti = tavren_inference;

std::shared_ptr<FunctionTool> add_tool() {
  host::JsonObject schema{{"type", "object"},
                          {"properties", {{"a", {{"type", "integer"}}}, {"b", {{"type", "integer"}}}}}};
  return std::make_shared<FunctionTool>(Function{"add", "Adds two numbers.", schema,
                                                 [](host::JsonObject args) -> host::Task<host::Json> {
                                                   co_return host::Json(args.at("a").as_int64() +
                                                                        args.at("b").as_int64());
                                                 }});
}

struct Fixture {
  std::shared_ptr<ti::ScriptedLMInvoker> invoker;
  std::shared_ptr<LlmAgent> agent;
  std::shared_ptr<InMemorySessionService> sessions = std::make_shared<InMemorySessionService>();

  Fixture(std::vector<ti::ScriptedResponse> script, std::vector<ToolPtr> tools,
          std::vector<std::shared_ptr<BaseAgent>> sub_agents = {}) {
    invoker = std::make_shared<ti::ScriptedLMInvoker>(std::move(script));
    LlmAgentOptions options;
    options.name = "calculator";
    options.instruction = "You add numbers.";
    options.model = BaseLlmPtr(std::make_shared<InvokerLlm>("scripted", invoker));
    options.tools = std::move(tools);
    options.sub_agents = std::move(sub_agents);
    options.generate_content_config.temperature = 0.2;
    agent = std::make_shared<LlmAgent>(std::move(options));
  }

  std::vector<Event> run(std::string text) {
    sessions->create_session("app", "u", std::nullopt, std::string("s1"));
    Runner runner(agent, "app", sessions);
    genai::Content message{"user", std::vector<genai::Part>{genai::Part::from_text(std::move(text))}};
    return net::testing::run([&]() -> host::Task<std::vector<Event>> {
      co_return co_await net::testing::collect(runner.run_async("u", "s1", message));
    });
  }
};

TEST(Runner, ToolLoopCallsTheToolFeedsTheResponseBackAndEndsWithTheAnswer) {
  Fixture f({ti::ScriptedResponse::calls({{"call_1", "add", {{"a", 2}, {"b", 3}}}}),
             ti::ScriptedResponse::answer("2 + 3 is 5.")},
            {add_tool()});
  std::vector<Event> events = f.run("What is 2 + 3?");
  ASSERT_EQ(events.size(), 3u);
  ASSERT_EQ(events[0].get_function_calls().size(), 1u);
  EXPECT_EQ(events[0].get_function_calls()[0].name, "add");
  EXPECT_FALSE(events[0].is_final_response());
  ASSERT_EQ(events[1].get_function_responses().size(), 1u);
  EXPECT_EQ(host::Json(events[1].get_function_responses()[0].response), host::parse_json(R"({"result":5})"));
  EXPECT_EQ(events[1].get_function_responses()[0].id, std::optional<std::string>("call_1"));
  EXPECT_TRUE(events[2].is_final_response());
  EXPECT_EQ(*events[2].content->parts->at(0).text, "2 + 3 is 5.");

  // The second model call saw the instruction, the question, the call and its response.
  auto calls = f.invoker->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].tool_names(), std::vector<std::string>{"add"});
  EXPECT_EQ(host::Json(calls[0].hyperparameters), host::parse_json(R"({"temperature":0.2})"));
  ASSERT_EQ(calls[1].messages.size(), 4u);
  EXPECT_EQ(calls[1].messages[0].text(), "You add numbers.");
  EXPECT_EQ(calls[1].messages[2].tool_calls().size(), 1u);
  ASSERT_EQ(calls[1].messages[3].tool_results().size(), 1u);
  EXPECT_EQ(calls[1].messages[3].tool_results()[0].id, "call_1");

  // Everything but nothing partial is in the session: the user message and the three steps.
  EXPECT_EQ(f.sessions->get_session("app", "u", "s1")->event_count(), 4u);
}

TEST(Runner, FailingOrUnknownToolsAnswerTheModelWithTheirError) {
  auto failing = std::make_shared<FunctionTool>(
      Function{"boom", "Fails.", std::nullopt,
               [](host::JsonObject) -> host::Task<host::Json> { throw host::RuntimeError("broken"); }});
  Fixture f({ti::ScriptedResponse::calls({{"c1", "boom", {}}, {"c2", "missing", {}}}), ti::ScriptedResponse::answer("sorry")},
            {failing});
  std::vector<Event> events = f.run("go");
  ASSERT_EQ(events.size(), 3u);
  auto responses = events[1].get_function_responses();
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(host::Json(responses[0].response), host::parse_json(R"({"error":"broken"})"));
  EXPECT_EQ(host::Json(responses[1].response),
            host::parse_json(R"({"error":"Function missing is not found in the tools_dict."})"));
}

// A function a user hands the agent may throw anything: the model still gets its error.
TEST(Runner, AToolThrowingAnyKindAnswersTheModelWithAnError) {
  const std::vector<std::function<void()>> raises{[] { throw 42; }, [] { throw "a C string"; }};
  for (const auto& raise : raises) {
    auto failing = std::make_shared<FunctionTool>(Function{"boom", "Fails.", std::nullopt,
                                                           [raise](host::JsonObject) -> host::Task<host::Json> {
                                                             raise();
                                                             co_return host::Json();
                                                           }});
    Fixture f({ti::ScriptedResponse::calls({{"c1", "boom", {}}}), ti::ScriptedResponse::answer("sorry")}, {failing});
    std::vector<Event> events = f.run("go");
    ASSERT_EQ(events.size(), 3u);
    auto responses = events[1].get_function_responses();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(host::Json(responses[0].response), host::parse_json(R"({"error":"unknown error"})"));
  }
}

TEST(Runner, TransferHandsTheTurnToTheNamedSubAgent) {
  auto sub_invoker = std::make_shared<ti::ScriptedLMInvoker>(std::vector{ti::ScriptedResponse::answer("sunny")});
  LlmAgentOptions sub_options;
  sub_options.name = "weather";
  sub_options.instruction = "You know the weather.";
  sub_options.model = BaseLlmPtr(std::make_shared<InvokerLlm>("scripted", sub_invoker));
  auto sub = std::make_shared<LlmAgent>(std::move(sub_options));
  Fixture f({ti::ScriptedResponse::calls({{"t1", "transfer_to_agent", {{"agent_name", "weather"}}}})}, {}, {sub});
  std::vector<Event> events = f.run("Weather?");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].actions.transfer_to_agent, std::optional<std::string>("weather"));
  EXPECT_EQ(events[2].author, "weather");
  EXPECT_EQ(*events[2].content->parts->at(0).text, "sunny");
  // The sub-agent saw the parent's transfer as context.
  std::string seen;
  const auto sub_calls = sub_invoker->calls();
  for (const auto& message : sub_calls.at(0).messages) seen += message.text() + "\n";
  EXPECT_NE(seen.find("[calculator] called tool `transfer_to_agent`"), std::string::npos) << seen;
}

TEST(Runner, LangchainToolRunsWithTheModelsArgumentsAndAMissingSessionIsRefused) {
  auto echo = langchain_core::tool("echo", "Echoes.", langchain_core::make_args_schema({{"text", "string"}}),
                                    [](host::JsonObject args) -> host::Json { return args.at("text"); });
  auto wrapped = std::make_shared<LangchainTool>(echo);
  wrapped->name = "echo_renamed";
  EXPECT_EQ(wrapped->_get_declaration()->name, "echo_renamed");
  Fixture f({ti::ScriptedResponse::calls({{"c1", "echo_renamed", {{"text", "hi"}}}}), ti::ScriptedResponse::answer("ok")},
            {wrapped});
  std::vector<Event> events = f.run("x");
  EXPECT_EQ(host::Json(events[1].get_function_responses()[0].response), host::parse_json(R"({"result":"hi"})"));

  // A missing tool is refused before anything of it is read.
  EXPECT_THROW(LangchainTool(nullptr), host::ValueError);

  Runner runner(f.agent, "app", f.sessions);
  genai::Content message{"user", std::vector<genai::Part>{genai::Part::from_text("x")}};
  EXPECT_THROW(net::testing::run([&]() -> host::Task<std::vector<Event>> {
                 co_return co_await net::testing::collect(runner.run_async("u", "nope", message));
               }),
               host::ValueError);
}

TEST(Llm, NamesResolveThroughTheRegistryAndUnknownNamesAreRefused) {
  auto invoker = std::make_shared<ti::ScriptedLMInvoker>();
  {
    LLMRegistration registration("scripted-.*", [invoker](const std::string& name) -> BaseLlmPtr {
      return std::make_shared<InvokerLlm>(name, invoker);
    });
    EXPECT_EQ(resolve_llm("scripted-one")->model, "scripted-one");
  }
  EXPECT_THROW(resolve_llm("scripted-one"), host::ValueError);
  // Gemini names go to the inference library's Google provider; nothing is called yet.
  setenv("GOOGLE_API_KEY", "test-key", 1);
  auto gemini = std::dynamic_pointer_cast<InvokerLlm>(resolve_llm("gemini-2.0-flash"));
  ASSERT_TRUE(gemini);
  EXPECT_EQ(gemini->invoker->class_name(), "GoogleLMInvoker");
  EXPECT_EQ(gemini->invoker->model_name(), "gemini-2.0-flash");
  auto by_id = std::dynamic_pointer_cast<InvokerLlm>(resolve_llm("google/gemini-1.5-pro"));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->invoker->model_provider(), "google");
  try {
    resolve_llm("no-such-model");
    FAIL();
  } catch (const host::ValueError& e) {
    EXPECT_STREQ(e.what(), "Model no-such-model not found.");
  }
}

TEST(Agents, InvalidNamesAreRefused) {
  for (const char* bad : {"", "1abc", "has space", "user"}) {
    LlmAgentOptions options;
    options.name = bad;
    EXPECT_THROW(LlmAgent{std::move(options)}, host::ValueError) << bad;
  }
}

}  // namespace
}  // namespace google_adk
