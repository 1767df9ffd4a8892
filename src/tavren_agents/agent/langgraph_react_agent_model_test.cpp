#include <gtest/gtest.h>

#include <thread>

#include "host/task.hpp"
#include "host/testing/thread_gate.hpp"
#include "platform/tavren_core/event_emitter.hpp"
#include "platform/tavren_inference/scripted_chat_model.hpp"
#include "platform/tavren_inference/tool_call_ids.hpp"
#include "tavren_agents/agent/langgraph_react_agent_test_support.hpp"

namespace {

namespace lc = langchain_core;
namespace lg = ::langgraph;
namespace ti = tavren_inference;
using namespace tavren_agents::agent;
using namespace tavren_agents::agent::testing;
using host::Json;
using host::JsonObject;

TEST(ModelNodeTest, InvokerPathUpdateAndToolSet) {
  auto scripted = make_scripted_agent({ti::ScriptedResponse::answer("a1", ti::TokenUsage{2, 3}), ti::ScriptedResponse::answer("a2")});
  // An agent without tools of its own leaves the tools set on the invoker in effect.
  scripted.invoker->set_tools({text_tool("own", [](JsonObject) { return lc::ToolOutput("x"); })});
  ReactLogCapture logs;
  const auto state = tool_state();
  const std::vector<lc::MessagePtr> messages{lc::make_message<lc::HumanMessage>("hi")};
  const lg::StateUpdate with_usage =
      host::run_blocking(scripted.agent->_handle_lm_invoker_call(messages, state, thread_config("t")));
  EXPECT_EQ(with_usage.values.at("total_usage").at("total_tokens"), 5);
  EXPECT_EQ(with_usage.values.at("messages").at(0).at("response_metadata"), host::parse_json(R"({"finish_reason": "stop"})"));
  const lg::StateUpdate without_usage =
      host::run_blocking(scripted.agent->_handle_lm_invoker_call(messages, state, thread_config("t")));
  EXPECT_EQ(without_usage.values.size(), 1u);

  const auto calls = scripted.invoker->calls();
  EXPECT_EQ(calls[0].tool_names(), std::vector<std::string>{"own"});
  EXPECT_FALSE(calls[0].had_event_emitter);
  EXPECT_EQ(calls[0].messages.front(), ti::Message::system(std::string(DEFAULT_INSTRUCTION)));
  EXPECT_TRUE(logs.contains(host::LogLevel::INFO, "Agent 'tester': LLM invoke start (tools=0)"));
  EXPECT_TRUE(logs.contains(host::LogLevel::INFO, "Agent 'tester': LLM invoke finished in "));

  // An agent with tools offers its own in their place, and leaves the invoker's set as it was.
  auto equipped = make_scripted_agent({ti::ScriptedResponse::answer("b")},
                                      {text_tool("echo", [](JsonObject) { return lc::ToolOutput("e"); })});
  equipped.invoker->set_tools({text_tool("own", [](JsonObject) { return lc::ToolOutput("x"); })});
  host::run_blocking(equipped.agent->_handle_lm_invoker_call(messages, state, thread_config("t")));
  EXPECT_EQ(equipped.invoker->calls().at(0).tool_names(), std::vector<std::string>{"echo"});
  EXPECT_EQ(equipped.invoker->tools()->size(), 1u);
  EXPECT_EQ(equipped.invoker->tools()->at(0).name, "own");
}

TEST(ModelNodeTest, TheStatesEmitterComesFirst) {
  auto scripted = make_scripted_agent({ti::ScriptedResponse::answer("a")});
  auto state = tool_state();
  state.objects.set_shared("event_emitter", std::make_shared<tavren_core::EventEmitter>());
  const std::vector<lc::MessagePtr> messages{lc::make_message<lc::HumanMessage>("hi")};
  host::run_blocking(scripted.agent->_handle_lm_invoker_call(messages, state, thread_config("t")));
  EXPECT_TRUE(scripted.invoker->calls().at(0).had_event_emitter);
}

TEST(ModelNodeTest, ChatModelPathPutsTheInstructionFirst) {
  auto chat = std::make_shared<ti::ScriptedChatModel>(std::vector<ti::ScriptedResponse>{ti::ScriptedResponse::answer("hello", ti::TokenUsage{1, 1})});
  LangGraphReactAgentOptions options;
  options.name = "chatty";
  options.instruction = "Be kind.";
  options.model = chat;
  options.tools = {text_tool("echo", [](JsonObject) { return lc::ToolOutput("e"); })};
  auto agent = BaseLangGraphAgent::create<LangGraphReactAgent>(std::move(options));
  const auto state = tool_state();
  const std::vector<lc::MessagePtr> messages{lc::make_message<lc::SystemMessage>("kept"), lc::make_message<lc::HumanMessage>("hi")};
  const lg::StateUpdate update = host::run_blocking(agent->_handle_langchain_model_call(messages, state, thread_config("t")));
  EXPECT_EQ(update.values.at("total_usage").at("total_tokens"), 2);
  const auto call = chat->calls().at(0);
  ASSERT_EQ(call.messages.size(), 3u);
  EXPECT_EQ(call.messages[0]->content, Json("Be kind."));
  EXPECT_EQ(call.messages[1]->content, Json("kept"));
  EXPECT_EQ(call.tool_names(), std::vector<std::string>{"echo"});
}

TEST(ModelNodeTest, InstructionListsStoredOutputsOfTheThread) {
  auto manager = make_manager();
  auto scripted = make_scripted_agent({}, {}, manager);
  const auto state = tool_state(manager);
  const lc::RunnableConfig config = thread_config("t1");
  EXPECT_EQ(scripted.agent->_build_tool_output_aware_instruction("Base.", state, &config), "Base.");

  manager->store_output(tom::StoreOutputParams{"abc", "fetch", Json("data"), {}, "t1"});
  const std::string block = scripted.agent->_build_tool_output_aware_instruction("Base.", state, &config);
  // A summary of several lines keeps the template's indentation.
  EXPECT_EQ(block.rfind("\n        Base.\n\n        <TOOL_OUTPUT_REFERENCES>\n", 0), 0u);
  EXPECT_NE(block.find("        - Don\u2019ts: Don\u2019t paste raw output or expand references.\n"), std::string::npos);
  EXPECT_NE(block.find("\"reference\": \"$tool_output.abc\""), std::string::npos);
  EXPECT_EQ(block.substr(block.size() - 26), "</TOOL_OUTPUT_REFERENCES>\n");

  // Another thread, or an agent without a store, sees the base instruction.
  const lc::RunnableConfig other = thread_config("t2");
  EXPECT_EQ(scripted.agent->_build_tool_output_aware_instruction("Base.", state, &other), "Base.");
  auto plain = make_scripted_agent({}).agent;
  EXPECT_EQ(plain->_build_tool_output_aware_instruction("Base.", state, &config), "Base.");
}

// Holds the thread that logs `line` there until the gate opens.
class GateAtLine : public host::LogFilter {
 public:
  explicit GateAtLine(std::string line) : line_(std::move(line)) {}
  bool filter(host::LogRecord& record) override {
    if (record.get_message() == line_) gate.hold();
    return true;
  }
  host::testing::ThreadGate gate;

 private:
  const std::string line_;
};

// Calls the model left unnamed (empty ids, as an id-less server gives them) get ids of their own as
// the answer enters the thread, on the invoker's road and the chat model's: each call's result
// answers it under that id, its output is stored under it, and the next request needs no mending.
TEST(ModelNodeTest, CallsTheModelLeftUnnamedGetIdsOfTheirOwn) {
  for (const bool chat_road : {false, true}) {
    SCOPED_TRACE(chat_road ? "chat model" : "LM invoker");
    const std::vector<ti::ScriptedResponse> script{
        ti::ScriptedResponse::calls({{"", "echo", {{"text", "a"}}}, {"", "echo", {{"text", "b"}}}}),
        ti::ScriptedResponse::answer("done")};
    auto echo = text_tool("echo", [](JsonObject args) { return lc::ToolOutput(args.at("text")); });
    echo->store_final_output = true;
    auto manager = make_manager();
    LangGraphReactAgentOptions options;
    options.name = "unnamed";
    if (chat_road) {
      options.model = std::make_shared<ti::ScriptedChatModel>(script);
    } else {
      options.model = std::make_shared<ti::ScriptedLMInvoker>(script);
    }
    options.tools = {echo};
    options.tool_output_manager = manager;
    auto agent = BaseLangGraphAgent::create<LangGraphReactAgent>(std::move(options));
    ReactLogCapture logs;
    const Json result = host::run_blocking(agent->arun("go", JsonObject{{"configurable", JsonObject{{"thread_id", "t"}}}}));
    EXPECT_EQ(result.at("output"), "done");
    const auto& messages = result.at("full_final_state").at("messages").as_array();
    ASSERT_EQ(messages.size(), 5u);
    std::vector<std::string> ids;
    for (const Json& call : messages[1].at("tool_calls").as_array()) {
      ids.emplace_back(call.at("id").as_string());
      EXPECT_TRUE(ti::is_made_up_tool_call_id(ids.back())) << ids.back();
      const auto stored = manager->get_output(ids.back(), std::string("t"));
      EXPECT_TRUE(stored && *stored->data == call.at("args").at("text")) << ids.back();
    }
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
    for (std::size_t i = 2; i < 4; ++i) {
      const std::string answered(messages[i].at("tool_call_id").as_string());
      EXPECT_TRUE(answered == ids[0] || answered == ids[1]) << answered;
      EXPECT_EQ(messages[i].at("content"), answered == ids[0] ? "a" : "b");
    }
    EXPECT_EQ(logs.at(host::LogLevel::WARNING), std::vector<std::string>{});
  }
}

// Two agents share one invoker, each on a thread of its own. The first is held after its start
// line, when its tools are settled and its request not yet built, while the second makes its
// whole call: each call must still offer its own agent's tools.
TEST(ModelNodeConcurrency, AgentsSharingOneInvokerOnTwoThreadsEachOfferTheirOwnTools) {
  auto invoker = std::make_shared<ti::ScriptedLMInvoker>(
      std::vector<ti::ScriptedResponse>{ti::ScriptedResponse::answer("b"), ti::ScriptedResponse::answer("a")});
  auto make = [&](std::string name, std::string tool) {
    LangGraphReactAgentOptions options;
    options.name = std::move(name);
    options.model = invoker;
    options.tools = {text_tool(std::move(tool), [](JsonObject) { return lc::ToolOutput("x"); })};
    return BaseLangGraphAgent::create<LangGraphReactAgent>(std::move(options));
  };
  auto weather = make("weather", "forecast");
  auto math = make("math", "add");
  ReactLogCapture logs;  // the start lines are logged at INFO
  host::Logger& logger = tavren_agents::utils::LoggerManager::instance().get_logger("tavren_agents.agent.langgraph_react_agent");
  auto held = std::make_shared<GateAtLine>("Agent 'weather': LLM invoke start (tools=1)");
  logger.add_filter(held);
  auto ask = [](const std::shared_ptr<LangGraphReactAgent>& agent, const char* question) {
    const std::vector<lc::MessagePtr> messages{lc::make_message<lc::HumanMessage>(question)};
    host::run_blocking(agent->_handle_lm_invoker_call(messages, tool_state(), thread_config("t")));
  };
  std::thread first([&] { ask(weather, "Weather?"); });
  held->gate.wait_reached();
  std::thread second([&] { ask(math, "Sum?"); });
  second.join();
  held->gate.open();
  first.join();
  logger.remove_filter(held);

  const auto calls = invoker->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].messages.back().text(), "Sum?");
  EXPECT_EQ(calls[0].tool_names(), std::vector<std::string>{"add"});
  EXPECT_EQ(calls[1].messages.back().text(), "Weather?");
  EXPECT_EQ(calls[1].tool_names(), std::vector<std::string>{"forecast"});
}

}  // namespace
