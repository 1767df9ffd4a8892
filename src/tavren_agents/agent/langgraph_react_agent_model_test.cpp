#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "host/pyformat.hpp"
#include "host/task.hpp"
#include "host/testing/thread_gate.hpp"
#include "platform/tavren_core/event_emitter.hpp"
#include "platform/tavren_inference/providers/testing/sent_tool_calls.hpp"
#include "platform/tavren_inference/scripted_chat_model.hpp"
#include "platform/tavren_inference/tool_call_ids.hpp"
#include "tavren_agents/agent/langgraph_react_agent_test_support.hpp"
#include "tavren_agents/utils/langgraph/converter.hpp"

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

// Each call of an answer enters the thread under an id that keeps every service's rules and that
// no other call of the thread, of its stored outputs or of the answer has.
TEST(ModelNodeTest, EachCallEntersTheThreadUnderAnIdOfItsOwnThatEveryServiceTakes) {
  const std::string too_long(64, 'q');
  struct Case {
    const char* name;
    std::vector<std::string> given;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"ids of their own stay", {"a", "b"}, {"a", "b"}},
      {"an id of the thread's calls, twice", {"call_0", "call_0"}, {"call_0_2", "call_0_3"}},
      {"an id of the thread's answers", {"answered_0"}, {"answered_0_2"}},
      {"an id stored for the thread", {"stored_1"}, {"stored_1_2"}},
      {"an id the answer repeats beside its numbered form", {"x", "x_2", "x"}, {"x", "x_2", "x_3"}},
      {"an id of a character no service takes", {"call:1"}, {ti::fit_tool_call_id("call:1")}},
      {"an id too long, twice", {too_long, too_long}, {ti::fit_tool_call_id(too_long), ti::fit_tool_call_id(too_long + "_2")}},
  };
  const host::JsonArray thread{
      Json(lc::HumanMessage(Json("go")).to_json()),
      Json(lc::AIMessage(Json(""), {call("work", {}, Json("call_0"))}).to_json()),
      Json(lc::ToolMessage(Json("done"), "call_0").to_json()),
      Json(lc::ToolMessage(Json("late"), "answered_0").to_json()),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ti::ToolCall> calls;
    for (const std::string& id : c.given) calls.push_back(ti::ToolCall{id, "work", {}});
    auto manager = make_manager();
    manager->store_output(tom::StoreOutputParams{"stored_1", "work", Json("kept"), {}, "t"});
    auto scripted = make_scripted_agent({ti::ScriptedResponse::calls(calls)}, {}, manager);
    auto state = tool_state(manager);
    state.values["messages"] = thread;
    const lg::StateUpdate update = host::run_blocking(
        scripted.agent->_handle_lm_invoker_call(lc::messages_from_json(Json(thread)), state, thread_config("t")));
    std::vector<std::string> kept;
    for (const Json& made : update.values.at("messages").at(0).at("tool_calls").as_array())
      kept.emplace_back(made.at("id").as_string());
    EXPECT_EQ(kept, c.kept);
  }
}

// What one request shows the model of the weather calls: per city, the id of its call in the
// request as chat completions and Messages send it (each paired there with its own result), and
// the reference that the summary of stored outputs lists for it.
struct ShownCalls {
  std::map<std::string, std::string> chat_completions, messages, summary;
};

// Per city, the id under which one service is sent the weather call of that city, each paired
// there with its own result.
std::map<std::string, std::string> weather_calls_sent(const ti::providers::testing::SentRequest& sent) {
  std::map<std::string, std::string> ids;
  for (const auto& [call, output] : sent.answers)
    if (const host::Json* city = call.args.if_contains("city"); city && output.find(city->as_string()) != std::string::npos)
      ids[std::string(city->as_string())] = call.id;
  return ids;
}

ShownCalls shown_calls(const std::vector<ti::Message>& request, const std::vector<std::string>& cities) {
  ShownCalls shown;
  const auto sent = ti::providers::testing::sent_to_each_service(request);
  shown.chat_completions = weather_calls_sent(sent.at("chat completions"));
  shown.messages = weather_calls_sent(sent.at("messages"));
  const std::string instruction = request.front().text();
  const auto from = instruction.find('[', instruction.find("Available Outputs"));
  const auto to = instruction.rfind(']', instruction.find("</TOOL_OUTPUT_REFERENCES>"));
  if (from == std::string::npos || to == std::string::npos) return shown;
  const Json summary = host::parse_json(instruction.substr(from, to - from + 1));
  for (const Json& entry : summary.as_array()) {
    const std::string reference(entry.at("reference").as_string());
    const auto* preview = entry.as_object().if_contains("data_preview");
    for (const std::string& city : cities)
      if (preview && preview->as_string().find(city) != std::string::npos)
        shown.summary[city] = reference.substr(std::string_view("$tool_output.").size());
  }
  return shown;
}

// The weather of three cities, each output stored for later references; and a tool that answers
// with the text it is given.
lc::ToolPtr stored_weather_tool() {
  auto weather = text_tool("get_weather", [](JsonObject args) {
    const std::string city(args.at("city").as_string());
    return lc::ToolOutput(city == "Paris" ? "18 C in Paris" : city == "London" ? "9 C in London" : "Rain in " + city);
  });
  weather->store_final_output = true;
  return weather;
}

lc::ToolPtr text_echo_tool() {
  return text_tool("echo", [](JsonObject args) { return lc::ToolOutput(args.at("text")); });
}

// A model that numbers its calls per answer (as some compatible servers do) gives every turn's
// first call the id "call_0". Each call's output is stored apart from the others, and each
// reference the model makes from what it was shown, in the request or in the summary, resolves to
// that call's own output: in the turn, and in a later one whose history the application cut short.
TEST(ModelNodeTest, CallsOfARepeatedIdAreStoredAndReferencedUnderTheIdsTheModelIsShown) {
  auto weather = stored_weather_tool();
  auto echo = text_echo_tool();
  auto manager = make_manager();
  auto invoker = std::make_shared<ti::ScriptedLMInvoker>();
  ti::ScriptedLMInvoker* model = invoker.get();  // the script is the invoker's own
  std::vector<ShownCalls> shown;                  // at the requests that reference the outputs
  // A reference to what one map of shown ids gives for a city (to "unshown" where it gives none).
  auto reference = [](const std::map<std::string, std::string>& ids, const char* city) {
    const auto found = ids.find(city);
    return JsonObject{{"text", "$tool_output." + (found == ids.end() ? std::string("unshown") : found->second)}};
  };
  invoker->script().set_responder([&, model](std::size_t i) {
    const std::vector<std::string> cities{"Paris", "London"};
    const auto request = model->calls().back().messages;
    switch (i) {
      case 0:
        return ti::ScriptedResponse::calls({{"call_0", "get_weather", {{"city", "Paris"}}}});
      case 1:
        return ti::ScriptedResponse::calls({{"call_0", "get_weather", {{"city", "London"}}}});
      case 2: {
        const ShownCalls& now = shown.emplace_back(shown_calls(request, cities));
        return ti::ScriptedResponse::calls({{"call_0", "echo", reference(now.chat_completions, "Paris")},
                                            {"call_1", "echo", reference(now.chat_completions, "London")},
                                            {"call_2", "echo", reference(now.summary, "Paris")},
                                            {"call_3", "echo", reference(now.summary, "London")}});
      }
      case 4: {
        // The history begins at London's call: Paris's is left only in the summary.
        const ShownCalls& now = shown.emplace_back(shown_calls(request, cities));
        return ti::ScriptedResponse::calls({{"call_0", "get_weather", {{"city", "Rome"}}},
                                            {"call_1", "echo", reference(now.chat_completions, "London")},
                                            {"call_2", "echo", reference(now.summary, "Paris")}});
      }
      default:
        return ti::ScriptedResponse::answer("done");
    }
  });
  LangGraphReactAgentOptions options;
  options.name = "forecaster";
  options.model = invoker;
  options.tools = {weather, echo};
  options.tool_output_manager = manager;
  auto agent = BaseLangGraphAgent::create<LangGraphReactAgent>(std::move(options));
  const JsonObject thread{{"thread_id", "weather-desk"}};

  // The echoed text of each echo call of a turn, in the order of the calls.
  auto echoed = [](const host::JsonArray& messages) {
    std::map<std::string, std::string> of_call;
    std::vector<std::string> order;
    for (const Json& message : messages) {
      if (message.at("type") == "ai")
        for (const Json& call : message.at("tool_calls").as_array())
          if (call.at("name") == "echo") order.emplace_back(call.at("id").as_string());
      if (message.at("type") == "tool")
        of_call[std::string(message.at("tool_call_id").as_string())] = host::py_str(message.at("content"));
    }
    std::vector<std::string> out;
    for (const std::string& id : order) out.push_back(of_call[id]);
    return out;
  };

  const Json first = host::run_blocking(agent->arun("Paris or London?", JsonObject{{"configurable", thread}}));
  EXPECT_EQ(first.at("output"), "done");
  const host::JsonArray history = first.at("full_final_state").at("messages").as_array();
  EXPECT_EQ(echoed(history),
            (std::vector<std::string>{"18 C in Paris", "9 C in London", "18 C in Paris", "9 C in London"}));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].messages, shown[0].chat_completions);
  EXPECT_EQ(shown[0].summary, shown[0].chat_completions);

  // The next turn's history begins at London's call.
  host::JsonArray cut;
  for (std::size_t i = 0; i < history.size(); ++i)
    if (i >= 3) cut.push_back(history[i]);
  ASSERT_EQ(cut.front().at("tool_calls").at(0).at("args").at("city"), "London");
  const Json second =
      host::run_blocking(agent->arun("And Rome?", JsonObject{{"configurable", thread}, {"messages", std::move(cut)}}));
  EXPECT_EQ(second.at("output"), "done");
  EXPECT_EQ(echoed(second.at("full_final_state").at("messages").as_array()),
            (std::vector<std::string>{"18 C in Paris", "9 C in London", "18 C in Paris", "9 C in London", "9 C in London",
                                      "18 C in Paris"}));
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].chat_completions["London"], shown[0].chat_completions["London"]);
  EXPECT_EQ(shown[1].summary, shown[0].summary);
  // Rome's call, "call_0" again, is stored beside Paris's and London's, not over either.
  for (const auto& [city, id] : shown[0].summary) {
    const auto stored = manager->get_output(id, std::string("weather-desk"));
    ASSERT_TRUE(stored) << city;
    EXPECT_NE(stored->data->as_string().find(city), std::string::npos) << city;
  }
  EXPECT_EQ(manager->outputs().find("weather-desk")->size(), 3u);
}

// A thread brought in from elsewhere (a saver of the application's own, or a history the caller
// passes) whose two earlier turns both called "call_0": every request shows Paris's call as
// "call_0" and London's as "call_0_2". The model's new "call_0" (Rome) enters the thread under an
// id that no request shows for another call, so that each call keeps the id it was shown under in
// every later request, and the model's reference by London's id never reaches Rome's output: it
// reaches London's where the thread's store holds it under that id, and none where it holds
// nothing for it. On each service's format, by the invoker and by the chat model.
TEST(ModelNodeTest, EachCallKeepsTheIdEveryRequestShowedItUnder) {
  struct Road {
    const char* service;
    bool chat_model;
  };
  const Road roads[] = {{"chat completions", false}, {"messages", false},         {"converse", false},
                        {"generateContent", false},  {"chat completions", true}};
  auto weather_call = [](const char* city) { return call("get_weather", {{"city", city}}, Json("call_0")); };
  const host::JsonArray history{
      Json(lc::HumanMessage(Json("Weather in Paris?")).to_json()),
      Json(lc::AIMessage(Json(""), {weather_call("Paris")}).to_json()),
      Json(lc::ToolMessage(Json("18 C in Paris"), "call_0").to_json()),
      Json(lc::AIMessage(Json("18 C.")).to_json()),
      Json(lc::HumanMessage(Json("And London?")).to_json()),
      Json(lc::AIMessage(Json(""), {weather_call("London")}).to_json()),
      Json(lc::ToolMessage(Json("9 C in London"), "call_0").to_json()),
      Json(lc::AIMessage(Json("9 C.")).to_json()),
  };
  for (const Road& road : roads)
    for (const bool stored : {false, true}) {
      SCOPED_TRACE(std::string(road.service) + (road.chat_model ? ", chat model" : ", invoker") +
                   (stored ? ", earlier outputs stored" : ", nothing stored"));
      auto manager = make_manager();
      if (stored)
        for (const auto& [id, output] : {std::pair{"call_0", "18 C in Paris"}, std::pair{"call_0_2", "9 C in London"}})
          manager->store_output(tom::StoreOutputParams{id, "get_weather", Json(output), {}, "desk"});

      auto invoker = std::make_shared<ti::ScriptedLMInvoker>();
      auto chat = std::make_shared<ti::ScriptedChatModel>();
      std::vector<std::map<std::string, std::string>> shown;  // per request, city -> the id it shows
      const auto responder = [&](std::size_t i) {
        const std::vector<ti::Message> request =
            road.chat_model
                ? tavren_agents::utils::langgraph::convert_langchain_messages_to_tavren_messages(chat->calls().back().messages, "")
                : invoker->calls().back().messages;
        shown.push_back(weather_calls_sent(ti::providers::testing::sent_to_each_service(request).at(road.service)));
        // A model that numbers its calls per answer: each answer's first call is "call_0" again.
        if (i == 0) return ti::ScriptedResponse::calls({{"call_0", "get_weather", {{"city", "Rome"}}}});
        if (i == 1) {
          // By the id the first request showed London's call under.
          const auto london = shown.front().find("London");
          const std::string id = london == shown.front().end() ? "unshown" : london->second;
          return ti::ScriptedResponse::calls({{"call_0", "echo", {{"text", "$tool_output." + id}}}});
        }
        return ti::ScriptedResponse::answer("done");
      };
      LangGraphReactAgentOptions options;
      options.name = "forecaster";
      if (road.chat_model) {
        chat->script().set_responder(responder);
        options.model = chat;
      } else {
        invoker->script().set_responder(responder);
        options.model = invoker;
      }
      options.tools = {stored_weather_tool(), text_echo_tool()};
      options.tool_output_manager = manager;
      auto agent = BaseLangGraphAgent::create<LangGraphReactAgent>(std::move(options));
      const Json result = host::run_blocking(agent->arun(
          "And Rome?", JsonObject{{"configurable", JsonObject{{"thread_id", "desk"}}}, {"messages", history}}));
      EXPECT_EQ(result.at("output"), "done");

      ASSERT_EQ(shown.size(), 3u);
      const std::map<std::string, std::string> earlier{{"London", "call_0_2"}, {"Paris", "call_0"}};
      EXPECT_EQ(shown[0], earlier);
      for (std::size_t r = 1; r < shown.size(); ++r) {
        SCOPED_TRACE("request " + std::to_string(r + 1));
        std::map<std::string, std::string> older = shown[r];
        const std::string rome = older.count("Rome") ? older["Rome"] : "";
        older.erase("Rome");
        EXPECT_EQ(older, earlier);
        EXPECT_FALSE(rome.empty());
        EXPECT_NE(rome, "call_0");
        EXPECT_NE(rome, "call_0_2");
        EXPECT_EQ(rome, shown[1]["Rome"]);
      }

      // What the echo call was handed for the reference by London's id.
      std::string echo_id;
      std::string echoed;
      for (const Json& message : result.at("full_final_state").at("messages").as_array()) {
        if (message.at("type") == "ai")
          for (const Json& made : message.at("tool_calls").as_array())
            if (made.at("name") == "echo") echo_id = std::string(made.at("id").as_string());
        if (message.at("type") == "tool" && !echo_id.empty() && message.at("tool_call_id").as_string() == echo_id)
          echoed = host::py_str(message.at("content"));
      }
      if (stored) {
        EXPECT_EQ(echoed, "9 C in London");
      } else {
        EXPECT_NE(echoed.find("Tool output not found for call ID: call_0_2"), std::string::npos) << echoed;
      }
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
