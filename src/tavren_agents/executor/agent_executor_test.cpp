#include "tavren_agents/executor/agent_executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/pyformat.hpp"
#include "net/testing/async_test.hpp"
#include "platform/langchain_core/structured_tool.hpp"
#include "platform/tavren_inference/tool_call_ids.hpp"
#include "platform/tavren_inference/lm_invoker_registry.hpp"
#include "platform/tavren_inference/providers/testing/fake_provider.hpp"
#include "platform/tavren_inference/scripted_lm_invoker.hpp"
#include "tavren_agents/utils/testing/log_capture.hpp"

namespace tavren_agents::executor {
namespace {

using host::Json;
using host::JsonObject;
using tavren_inference::LMOutput;
using tavren_inference::Message;
using tavren_inference::ScriptedLMInvoker;
using tavren_inference::ScriptedResponse;
using tavren_inference::ToolCall;
using tavren_inference::ToolResult;
using utils::testing::LogCapture;

const std::string go_text = "go";
constexpr const char* kLogger = "tavren_agents.executor.agent_executor";

class RecordingHandler : public tavren_core::EventHandler {
 public:
  RecordingHandler() : EventHandler("recording") {}
  host::Task<> handle(const tavren_core::Event& event) override {
    events.push_back(event);
    co_return;
  }
  std::vector<tavren_core::Event> events;
};

// A tool that records how the loop ran it and answers "ran <input>".
class RecordingTool : public langchain_core::BaseTool {
 public:
  explicit RecordingTool(std::string name_) : BaseTool(std::move(name_), "records its runs") {}
  host::Task<langchain_core::ToolOutput> arun(Json tool_input, langchain_core::ToolRunOptions options) override {
    inputs.push_back(tool_input);
    runs.push_back(std::move(options));
    co_return langchain_core::ToolOutput(Json("ran " + host::to_json_text(tool_input)));
  }
  std::vector<Json> inputs;
  std::vector<langchain_core::ToolRunOptions> runs;
};

langchain_core::ToolPtr add_tool() {
  return langchain_core::tool("add", "Adds two numbers.", langchain_core::make_args_schema({{"a", "number"}, {"b", "number"}}),
                              [](JsonObject args) {
                                return Json(args["a"].to_number<double>() + args["b"].to_number<double>());
                              });
}

std::shared_ptr<ScriptedLMInvoker> scripted(std::vector<ScriptedResponse> script) {
  return std::make_shared<ScriptedLMInvoker>(std::move(script));
}

ScriptedResponse calls_add(JsonObject args) { return ScriptedResponse::calls({ToolCall{"x", "add", std::move(args)}}); }

AgentStep step(std::string tool, Json input, Json observation) {
  return AgentStep{AgentAction{std::move(tool), std::move(input), ""}, std::move(observation)};
}

// Exposes the tool step and counts the hooks.
class TestExecutor : public AgentExecutor {
 public:
  using AgentExecutor::AgentExecutor;
  using AgentExecutor::_aperform_agent_action;
  using AgentExecutor::_perform_agent_action;
  bool transform = false;
  int hook_calls = 0;

 protected:
  host::Task<Json> _preprocess_tool_input(Json tool_input) override {
    ++hook_calls;
    if (transform) tool_input.as_object()["b"] = 10;
    co_return tool_input;
  }
  host::Task<Json> _postprocess_tool_output(Json tool_output) override {
    ++hook_calls;
    co_return transform ? Json("post:" + host::py_str(tool_output)) : tool_output;
  }
};

TEST(TavrenMultiActionAgentTest, PromptShapes) {
  auto invoker = scripted({});
  TavrenMultiActionAgent bare("Be brief.", invoker, {});
  std::vector<Message> first = bare._create_prompt({}, JsonObject{{"input", "hello"}});
  EXPECT_EQ(first, (std::vector<Message>{Message::system("Be brief."), Message::user("hello")}));

  std::vector<Message> memory{Message::user("earlier"), Message::assistant("reply")};
  TavrenMultiActionAgent remembering("Be brief.", invoker, {}, nullptr, memory);
  EXPECT_EQ(remembering._create_prompt({}, JsonObject{{"input", "hello"}}),
            (std::vector<Message>{Message::system("Be brief."), memory[0], memory[1], Message::user("hello")}));
  TavrenMultiActionAgent empty_memory("Be brief.", invoker, {}, nullptr, std::vector<Message>{});
  EXPECT_EQ(empty_memory._create_prompt({}, JsonObject{{"input", "hello"}}).size(), 2u);

  // Steps are replayed one call and one result each, ids by position; no "input", no user message.
  std::vector<AgentStep> steps{step("add_numbers", JsonObject{{"a", 1}}, "1"),
                               step("add_numbers", "plain text", JsonObject{{"sum", 3}})};
  std::vector<Message> replay = bare._create_prompt(steps, JsonObject{{"other", "x"}});
  ASSERT_EQ(replay.size(), 5u);
  EXPECT_EQ(replay[1].tool_calls(), (std::vector<ToolCall>{{"call_add_numbers_0", "add_numbers", JsonObject{{"a", 1}}}}));
  EXPECT_EQ(replay[2].tool_results(), (std::vector<ToolResult>{{"call_add_numbers_0", Json("1")}}));
  EXPECT_EQ(replay[3].tool_calls(),
            (std::vector<ToolCall>{{"call_add_numbers_1", "add_numbers", JsonObject{{"query", "plain text"}}}}));
  EXPECT_EQ(replay[4].tool_results(), (std::vector<ToolResult>{{"call_add_numbers_1", Json(JsonObject{{"sum", 3}})}}));
  EXPECT_EQ(replay[3].role, tavren_inference::MessageRole::ASSISTANT);
  EXPECT_EQ(replay[4].role, tavren_inference::MessageRole::USER);
}

TEST(TavrenMultiActionAgentTest, ToolCallsBecomeActionsAndEventsInOrder) {
  ScriptedResponse both = ScriptedResponse::calls(
      {ToolCall{"m1", "add", JsonObject{{"a", 1}, {"b", "two"}}}, ToolCall{"m2", "clock", JsonObject{}}});
  both.text = "dropped";
  auto invoker = scripted({both});
  auto handler = std::make_shared<RecordingHandler>();
  auto emitter = std::make_shared<tavren_core::EventEmitter>(std::vector<std::shared_ptr<tavren_core::EventHandler>>{handler});
  TavrenMultiActionAgent agent("Plan.", invoker, {add_tool()}, emitter);
  AgentPlan plan = net::testing::run([&]() -> host::Task<AgentPlan> {
    std::vector<AgentStep> none;
    JsonObject inputs{{"input", "go"}};
    co_return co_await agent.aplan(std::move(none), nullptr, std::move(inputs));
  });
  auto* actions = std::get_if<std::vector<AgentAction>>(&plan);
  ASSERT_TRUE(actions);
  ASSERT_EQ(actions->size(), 2u);
  // Each action keeps the call it came from, and the plan it belongs to.
  AgentAction add{"add", JsonObject{{"a", 1}, {"b", "two"}}, "\nInvoking: `add` with `{'a': 1, 'b': 'two'}`\n\n"};
  add.tool_call = Json(ToolCall{"m1", "add", JsonObject{{"a", 1}, {"b", "two"}}}.to_json());
  add.plan_index = 0;
  AgentAction clock{"clock", JsonObject{}, "\nInvoking: `clock` with `{}`\n\n"};
  clock.tool_call = Json(ToolCall{"m2", "clock", JsonObject{}}.to_json());
  clock.plan_index = 0;
  EXPECT_EQ((*actions)[0], add);
  EXPECT_EQ((*actions)[1], clock);
  ASSERT_EQ(handler->events.size(), 2u);
  EXPECT_EQ(handler->events[0].type, "data");
  EXPECT_EQ(handler->events[0].level, "info");
  EXPECT_EQ(handler->events[0].value, Json("Invoking: `add` with `{'a': 1, 'b': 'two'}`\n"));
  EXPECT_EQ(handler->events[1].value, Json("Invoking: `clock` with `{}`\n"));
  EXPECT_TRUE(invoker->calls().at(0).had_event_emitter);
}

TEST(TavrenMultiActionAgentTest, AnswersWithoutToolCallsFinish) {
  auto invoker = scripted({ScriptedResponse::answer("All done.")});
  TavrenMultiActionAgent agent("Plan.", invoker, {});
  auto [plan, from_text] = net::testing::run([&]() -> host::Task<std::pair<AgentPlan, AgentPlan>> {
    std::vector<AgentStep> none;
    JsonObject inputs{{"input", "go"}};
    AgentPlan p = co_await agent.aplan(std::move(none), nullptr, std::move(inputs));
    std::string just_text = "just text";
    InvokerResult text{Json(just_text)};
    AgentPlan t = co_await agent._parse_response(std::move(text));
    co_return std::pair{std::move(p), std::move(t)};
  });
  EXPECT_EQ(std::get<AgentFinish>(plan), (AgentFinish{JsonObject{{"output", "All done."}}, "All done."}));
  EXPECT_EQ(std::get<AgentFinish>(from_text), (AgentFinish{JsonObject{{"output", "just text"}}, "just text"}));
  EXPECT_FALSE(invoker->calls().at(0).had_event_emitter);
  EXPECT_TRUE(agent.get_allowed_tools()->empty());
}

TEST(TavrenMultiActionAgentTest, RefusalsAndStoppedResponse) {
  TavrenMultiActionAgent agent("Plan.", scripted({}), {});
  AgentFinish stopped = agent.return_stopped_response("force", {}, {});
  EXPECT_EQ(stopped, (AgentFinish{JsonObject{{"output", "Agent stopped due to iteration limit or time limit."}},
                                  "Agent stopped due to iteration limit or time limit.\n"}));
  try {
    agent.return_stopped_response("generate", {step("add", "x", "y")}, JsonObject{{"input", "q"}});
    FAIL();
  } catch (const host::ValueError& e) {
    EXPECT_STREQ(e.what(), "Got unsupported early_stopping_method `generate`");
  }
  LogCapture logs(kLogger);
  try {
    agent.plan({}, nullptr, JsonObject{{"input", "q"}});
    FAIL();
  } catch (const host::NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Synchronous planning is not implemented. Please use the 'aplan' method.");
  }
  EXPECT_EQ(logs.at(host::LogLevel::WARNING),
            (std::vector<std::string>{"TavrenMultiActionAgent synchronous 'plan' method was called but is not "
                                      "implemented. Use 'aplan' instead."}));
  EXPECT_THROW(TavrenMultiActionAgent("x", nullptr, {}), host::ValidationError);
  EXPECT_THROW(TavrenMultiActionAgent("x", scripted({}), {nullptr}), host::ValidationError);
}

TEST(AgentExecutorTest, ConfigurationReachesAgentAndLoop) {
  auto invoker = scripted({});
  std::vector<langchain_core::ToolPtr> tools{add_tool()};
  ExecutorConfig config{"Plan.", invoker, tools};
  EXPECT_EQ(config.max_iterations, 15);
  EXPECT_FALSE(config.max_execution_time);
  EXPECT_FALSE(config.verbose);
  EXPECT_FALSE(config.event_emitter);
  EXPECT_TRUE(config.handle_parsing_errors);
  EXPECT_FALSE(config.prompt_memory);
  EXPECT_EQ(config, (ExecutorConfig{"Plan.", invoker, tools}));

  AgentExecutor plain(config);
  EXPECT_EQ(plain.settings().max_iterations, 15);
  EXPECT_FALSE(plain.settings().max_execution_time);
  EXPECT_FALSE(plain.settings().verbose);
  EXPECT_TRUE(plain.settings().handle_parsing_errors);
  EXPECT_FALSE(plain.event_emitter());
  auto& agent = dynamic_cast<TavrenMultiActionAgent&>(*plain.agent());
  EXPECT_EQ(agent.tools, tools);
  EXPECT_NE(&agent.tools, &config.tools);
  EXPECT_EQ(plain.tools(), tools);

  config.event_emitter = std::make_shared<tavren_core::EventEmitter>();
  config.max_iterations = std::nullopt;
  config.max_execution_time = 2.5;
  AgentExecutor with_emitter(config, JsonObject{{"return_intermediate_steps", true}});
  EXPECT_EQ(with_emitter.event_emitter(), config.event_emitter);
  EXPECT_EQ(dynamic_cast<TavrenMultiActionAgent&>(*with_emitter.agent()).event_emitter, config.event_emitter);
  EXPECT_FALSE(with_emitter.settings().max_iterations);
  EXPECT_EQ(with_emitter.settings().max_execution_time, 2.5);
  EXPECT_TRUE(with_emitter.settings().return_intermediate_steps);

  for (const char* own : {"tools", "verbose", "agent", "max_iterations"}) {
    try {
      AgentExecutor bad(config, JsonObject{{own, true}});
      ADD_FAILURE() << own;
    } catch (const host::TypeError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("AgentExecutor() got multiple values for keyword argument '") + own + "'");
    }
  }
  EXPECT_THROW(AgentExecutor(config, JsonObject{{"no_such_setting", 1}}), host::ValidationError);
  EXPECT_THROW(AgentExecutor(config, JsonObject{{"early_stopping_method", 3}}), host::ValidationError);
  config.invoker = nullptr;
  EXPECT_THROW(AgentExecutor{config}, host::ValidationError);
}

TEST(AgentExecutorTest, RunsToolsUntilTheModelAnswers) {
  auto invoker = scripted({calls_add({{"a", 1}, {"b", 2}}), ScriptedResponse::answer("The sum is 3.")});
  AgentExecutor executor(ExecutorConfig{"Add things.", invoker, {add_tool()}}, JsonObject{{"return_intermediate_steps", true}});
  LogCapture logs(kLogger);
  JsonObject result = net::testing::run([&]() -> host::Task<JsonObject> {
    Json input(JsonObject{{"input", "1+2?"}});
    co_return co_await executor.ainvoke(std::move(input));
  });
  EXPECT_EQ(result.at("input"), "1+2?");
  EXPECT_EQ(result.at("output"), "The sum is 3.");
  EXPECT_EQ(result.at("intermediate_steps").as_array().size(), 1u);
  EXPECT_TRUE(logs.contains(host::LogLevel::INFO, "Tool add responded: 3"));
  // The second planning call replays the step.
  std::vector<Message> second = invoker->calls().at(1).messages;
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[3].tool_results(), (std::vector<ToolResult>{{"x", Json(3.0)}}));

  // A blocking run cannot plan.
  EXPECT_THROW(executor.invoke(JsonObject{{"input", "1+2?"}}), host::NotImplementedError);
  // Inputs are checked before anything runs.
  try {
    net::testing::run([&]() -> host::Task<JsonObject> {
      Json input(JsonObject{{"q", 1}});
      co_return co_await executor.ainvoke(std::move(input));
    });
    FAIL();
  } catch (const host::ValueError& e) {
    EXPECT_STREQ(e.what(), "Missing some input keys: {'input'}");
  }
}

// The parallel calls of one answer are sent back as that answer: one assistant message with
// every call (the signature on the call that carried it) and one user message with every result.
// Split into a pair per call, the later calls would go back without the signature their turn
// needs.
TEST(AgentExecutorTest, TheCallsOfOneAnswerGoBackAsOneTurnWithTheirSignatures) {
  auto invoker = scripted({ScriptedResponse::calls({ToolCall{"m1", "add", {{"a", 1}, {"b", 2}}, "sig-A"},
                                                    ToolCall{"m2", "add", {{"a", 3}, {"b", 4}}}}),
                           ScriptedResponse::calls({ToolCall{"m3", "add", {{"a", 3}, {"b", 7}}, "sig-B"}}),
                           ScriptedResponse::answer("10.")});
  AgentExecutor executor(ExecutorConfig{"Add things.", invoker, {add_tool()}});
  JsonObject result = net::testing::run([&]() -> host::Task<JsonObject> {
    Json input(JsonObject{{"input", "1+2+3+4?"}});
    co_return co_await executor.ainvoke(std::move(input));
  });
  EXPECT_EQ(result.at("output"), "10.");
  std::vector<Message> third = invoker->calls().at(2).messages;
  ASSERT_EQ(third.size(), 6u);
  EXPECT_EQ(third[2], (Message::assistant(std::vector<ToolCall>{{"m1", "add", {{"a", 1}, {"b", 2}}, "sig-A"},
                                                               {"m2", "add", {{"a", 3}, {"b", 4}}}})));
  EXPECT_EQ(third[3], (Message::user(std::vector<ToolResult>{{"m1", Json(3.0)}, {"m2", Json(7.0)}})));
  EXPECT_EQ(third[4], (Message::assistant(std::vector<ToolCall>{{"m3", "add", {{"a", 3}, {"b", 7}}, "sig-B"}})));
  EXPECT_EQ(third[5], (Message::user(std::vector<ToolResult>{{"m3", Json(10.0)}})));
}

// A call the model left unnamed gets an id of its own, the same on every later prompt; the ids of
// the calls sent back keep the services' rules (at most 40 characters of letters, digits, "_" and
// "-"), also those of steps that came from no model call, named by tool and position, which a long
// tool name would make too long: they are fitted instead, each still its own.
TEST(AgentExecutorTest, IdsOfUnnamedCallsAndOfStepsOfNoCallAreTheirOwnAndFitTheServices) {
  auto keeps_the_rules = [](const std::string& id) {
    return !id.empty() && id.size() <= 40u &&
           id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") == std::string::npos;
  };
  // The ids of a prompt's calls, each checked against its result's.
  auto ids_of = [](const std::vector<Message>& prompt) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i + 1 < prompt.size(); ++i) {
      const std::vector<ToolCall> calls = prompt[i].tool_calls();
      if (calls.empty()) continue;
      const std::vector<ToolResult> results = prompt[i + 1].tool_results();
      EXPECT_EQ(calls.size(), results.size());
      for (std::size_t j = 0; j < calls.size() && j < results.size(); ++j) {
        EXPECT_EQ(calls[j].id, results[j].id);
        ids.push_back(calls[j].id);
      }
    }
    return ids;
  };
  auto invoker = scripted({ScriptedResponse::calls({ToolCall{"", "add", {{"a", 1}, {"b", 2}}},
                                                    ToolCall{"", "add", {{"a", 3}, {"b", 4}}}}),
                           ScriptedResponse::calls({ToolCall{"", "add", {{"a", 3}, {"b", 7}}}}),
                           ScriptedResponse::answer("10.")});
  AgentExecutor executor(ExecutorConfig{"Add things.", invoker, {add_tool()}});
  (void)net::testing::run([&]() -> host::Task<JsonObject> {
    Json input(JsonObject{{"input", "1+2+3+4?"}});
    co_return co_await executor.ainvoke(std::move(input));
  });
  const std::vector<std::string> unnamed = ids_of(invoker->calls().at(2).messages);
  ASSERT_EQ(unnamed.size(), 3u);
  for (const std::string& id : unnamed) EXPECT_TRUE(tavren_inference::is_made_up_tool_call_id(id)) << id;
  EXPECT_EQ(std::set<std::string>(unnamed.begin(), unnamed.end()).size(), 3u);
  EXPECT_EQ(ids_of(invoker->calls().at(1).messages), (std::vector<std::string>{unnamed[0], unnamed[1]}));

  const std::string long_name = "lookup_the_current_weather_for_a_city";  // 37 characters
  TavrenMultiActionAgent agent("Weather.", scripted({}), {});
  const std::vector<AgentStep> steps{step(long_name, JsonObject{{"city", "Paris"}}, "sunny"),
                                     step(long_name, JsonObject{{"city", "Rome"}}, "rain")};
  const std::vector<std::string> positional = ids_of(agent._create_prompt(steps, {}));
  ASSERT_EQ(positional.size(), 2u);
  for (const std::string& id : positional) {
    EXPECT_TRUE(keeps_the_rules(id)) << id;
    EXPECT_EQ(id.rfind("call_lookup_the_current", 0), 0u) << id;
  }
  EXPECT_NE(positional[0], positional[1]);
  EXPECT_EQ(ids_of(agent._create_prompt(steps, {})), positional);
}

// The calls go back to the service under the ids it gave them; a call it left unnamed goes back
// without an id, as the service pairs such calls with their responses by order, not under one it
// never issued.
TEST(AgentExecutorTest, CallsGoBackToGeminiUnderTheIdsItGave) {
  for (const bool model_ids : {true, false}) {
    SCOPED_TRACE(model_ids ? "the model names its calls" : "the model names no call");
    tavren_inference::providers::testing::with_fake(
        "POST /v1beta/models/gemini-2.5-flash:generateContent",
        [&](tavren_inference::providers::testing::FakeProvider& fake) -> host::Task<void> {
          JsonObject call{{"name", "get_weather"}, {"args", {{"city", "Paris"}}}};
          if (model_ids) call["id"] = "fc_paris_1";
          fake.reply_json(Json{{"candidates", host::JsonArray{{{"content", {{"role", "model"}, {"parts", {{{"functionCall", call}}}}}},
                                                               {"finishReason", "STOP"}}}}});
          fake.reply_json(Json{{"candidates", host::JsonArray{{{"content", {{"role", "model"}, {"parts", {{{"text", "Sunny."}}}}}},
                                                               {"finishReason", "STOP"}}}}});
          tavren_inference::LMInvokerConfig config;
          config.extra["base_url"] = fake.base_url();
          auto invoker = tavren_inference::build_lm_invoker("google/gemini-2.5-flash", "g-key", config);
          auto weather = langchain_core::tool("get_weather", "Weather.", langchain_core::make_args_schema({{"city", "string"}}),
                                              [](JsonObject) { return Json("sunny"); });
          AgentExecutor executor(ExecutorConfig{"Weather.", invoker, {weather}});
          Json input(JsonObject{{"input", "Weather in Paris?"}});
          JsonObject result = co_await executor.ainvoke(std::move(input));
          EXPECT_EQ(result.at("output"), "Sunny.");
          const JsonObject body = fake.body(1);
          const host::JsonArray& contents = body.at("contents").as_array();
          if (contents.size() != 3) {
            ADD_FAILURE() << host::to_json_text(contents);
            co_return;
          }
          const JsonObject& sent_call = contents[1].at("parts").at(0).at("functionCall").as_object();
          const JsonObject& response = contents[2].at("parts").at(0).at("functionResponse").as_object();
          if (model_ids) {
            EXPECT_EQ(sent_call.at("id"), "fc_paris_1");
            EXPECT_EQ(response.at("id"), "fc_paris_1");
          } else {
            EXPECT_FALSE(sent_call.contains("id")) << host::to_json_text(sent_call);
            EXPECT_FALSE(response.contains("id")) << host::to_json_text(response);
          }
        });
  }
}

// The reasoning an answer began with goes back with its turn of calls: the service that gave it
// refuses the next step without it.
TEST(AgentExecutorTest, TheReasoningOfAnAnswerGoesBackWithItsTurn) {
  ScriptedResponse calls = ScriptedResponse::calls({ToolCall{"m1", "add", {{"a", 1}, {"b", 2}}},
                                                    ToolCall{"m2", "add", {{"a", 3}, {"b", 4}}}});
  calls.reasoning = {{"Two sums.", "sig-1"}, {"", "", "encrypted-2"}};
  auto invoker = scripted({calls, ScriptedResponse::answer("3 and 7.")});
  AgentExecutor executor(ExecutorConfig{"Add things.", invoker, {add_tool()}});
  JsonObject result = net::testing::run([&]() -> host::Task<JsonObject> {
    Json input(JsonObject{{"input", "1+2 and 3+4?"}});
    co_return co_await executor.ainvoke(std::move(input));
  });
  EXPECT_EQ(result.at("output"), "3 and 7.");
  std::vector<Message> second = invoker->calls().at(1).messages;
  ASSERT_EQ(second.size(), 4u);
  Message turn = Message::assistant(std::vector<ToolCall>{{"m1", "add", {{"a", 1}, {"b", 2}}},
                                                          {"m2", "add", {{"a", 3}, {"b", 4}}}});
  turn.reasoning = calls.reasoning;
  EXPECT_EQ(Json(second[2].to_json()), Json(turn.to_json()));
}

TEST(AgentExecutorTest, LimitsStopTheAgent) {
  struct Case {
    const char* name;
    std::optional<long long> max_iterations;
    std::optional<double> max_execution_time;
    double tool_seconds;
    std::size_t expected_calls;
  };
  for (const Case& c : {Case{"iterations", 2, std::nullopt, 0.0, 2}, Case{"time", std::nullopt, 0.05, 5.0, 1}}) {
    SCOPED_TRACE(c.name);
    auto invoker = scripted({});
    invoker->script().set_responder([](std::size_t) { return calls_add({{"a", 1}, {"b", 1}}); });
    double seconds = c.tool_seconds;
    auto slow = langchain_core::tool("add", "Adds slowly.", langchain_core::make_args_schema({{"a", "number"}, {"b", "number"}}),
                                     [seconds](JsonObject) -> host::Task<Json> {
                                       if (seconds > 0) co_await host::sleep(seconds);
                                       co_return Json(2);
                                     });
    ExecutorConfig config{"Add.", invoker, {slow}};
    config.max_iterations = c.max_iterations;
    config.max_execution_time = c.max_execution_time;
    AgentExecutor executor(config);
    const double start = host::monotonic_seconds();
    JsonObject result = net::testing::run([&]() -> host::Task<JsonObject> {
      Json input(go_text);
      co_return co_await executor.ainvoke(std::move(input));
    });
    EXPECT_LT(host::monotonic_seconds() - start, 2.0);
    EXPECT_EQ(result.at("output"), "Agent stopped due to iteration limit or time limit.");
    EXPECT_EQ(invoker->call_count(), c.expected_calls);
  }
}

TEST(AgentExecutorTest, ToolStepRunsHooksAndLoopSettings) {
  auto plain_tool = std::make_shared<RecordingTool>("plain");
  auto direct_tool = std::make_shared<RecordingTool>("direct");
  direct_tool->return_direct = true;
  langchain_agents::NameToToolMap map;
  map.insert("plain", plain_tool);
  map.insert("direct", direct_tool);
  langchain_agents::ColorMapping colors{{"direct", "blue"}};
  ExecutorConfig config{"x", scripted({}), {add_tool()}};
  config.verbose = true;
  TestExecutor executor(config);
  LogCapture logs(kLogger);

  std::vector<AgentAction> actions{AgentAction{"plain", JsonObject{{"a", 1}}, ""}, AgentAction{"direct", "text", ""},
                                   AgentAction{"nope", "x", ""}};
  auto steps = net::testing::run([&]() -> host::Task<std::vector<AgentStep>> {
    std::vector<AgentStep> out;
    for (AgentAction& action : actions)
      out.push_back(co_await executor._aperform_agent_action(map, colors, std::move(action), nullptr));
    co_return out;
  });
  EXPECT_EQ(plain_tool->inputs, (std::vector<Json>{JsonObject{{"a", 1}}}));
  EXPECT_EQ(steps[0].observation, "ran {\"a\":1}");
  const auto& plain_run = plain_tool->runs.at(0);
  EXPECT_TRUE(plain_run.verbose);
  EXPECT_FALSE(plain_run.color);
  EXPECT_FALSE(plain_run.callbacks);
  EXPECT_TRUE(plain_run.extra.empty());
  const auto& direct_run = direct_tool->runs.at(0);
  EXPECT_EQ(direct_run.color, "blue");
  EXPECT_EQ(direct_run.extra, (JsonObject{{"llm_prefix", ""}}));
  EXPECT_EQ(steps[2].observation, "nope is not a valid tool, try one of [plain, direct].");
  EXPECT_EQ(executor.hook_calls, 4);  // two per found tool, none for the invalid name
  EXPECT_EQ(logs.at(host::LogLevel::WARNING),
            (std::vector<std::string>{"Invalid tool requested: nope. Observation: nope is not a valid tool, try one of "
                                      "[plain, direct]."}));

  executor.transform = true;
  langchain_agents::NameToToolMap adder(std::vector<langchain_core::ToolPtr>{add_tool()});
  AgentAction add_action{"add", JsonObject{{"a", 1}, {"b", 2}}, ""};
  AgentStep transformed = net::testing::run([&]() -> host::Task<AgentStep> {
    langchain_agents::ColorMapping no_colors;
    co_return co_await executor._aperform_agent_action(adder, no_colors, std::move(add_action), nullptr);
  });
  EXPECT_EQ(transformed.observation, "post:11.0");
  EXPECT_TRUE(logs.contains(host::LogLevel::INFO, "Tool add responded: post:11.0"));

  try {
    executor._perform_agent_action(adder, {}, AgentAction{"add", JsonObject{{"a", 1}, {"b", 2}}, ""}, nullptr);
    FAIL();
  } catch (const host::NotImplementedError& e) {
    EXPECT_STREQ(e.what(),
                 "Synchronous agent action execution is not implemented. Please use the '_aperform_agent_action' method.");
  }
  EXPECT_TRUE(logs.contains(host::LogLevel::WARNING, "AgentExecutor synchronous '_perform_agent_action' was called"));
}

TEST(AgentExecutorTest, ToolAndModelErrorsReachTheCaller) {
  auto failing = langchain_core::tool("add", "Fails.", langchain_core::make_args_schema({{"a", "number"}}),
                                      [](JsonObject) -> Json { throw host::RuntimeError("tool broke"); });
  auto invoker = scripted({calls_add({{"a", 1}})});
  AgentExecutor executor(ExecutorConfig{"x", invoker, {failing}});
  try {
    net::testing::run([&]() -> host::Task<JsonObject> {
      Json input(go_text);
      co_return co_await executor.ainvoke(std::move(input));
    });
    FAIL();
  } catch (const host::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "tool broke");
  }
  auto broken_model = scripted({ScriptedResponse::failure(host::ConnectionError("model down"))});
  AgentExecutor no_model(ExecutorConfig{"x", broken_model, {}});
  auto run_no_model = [&]() -> host::Task<JsonObject> {
    Json input(go_text);
    co_return co_await no_model.ainvoke(std::move(input));
  };
  EXPECT_THROW(net::testing::run(run_no_model), host::ConnectionError);
}

}  // namespace
}  // namespace tavren_agents::executor
