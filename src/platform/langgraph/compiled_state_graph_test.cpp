/*
 * Drives small compiled graphs to completion or to a cut, then compares final states, stream
 * parts, checkpoints and errors with exact expected values. A scripted model gives the answers, so
 * what a run does depends on the graph and not on a real model. The agent tests share one
 * model-and-tools loop, while the stream and cut tests share a list-joining schema and a node that
 * writes custom items. Coroutine code is driven by a blocking call, so locals captured by
 * reference outlive the coroutines that use them.
 */
#include "platform/langgraph/compiled_state_graph.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "host/sync.hpp"
#include "platform/langchain_core/structured_tool.hpp"
#include "platform/langgraph/stream_writer.hpp"
#include "platform/tavren_inference/scripted_chat_model.hpp"

namespace langgraph {
namespace {

using langchain_core::AIMessage;
using langchain_core::ToolMessage;
using tavren_inference::ScriptedChatModel;
using tavren_inference::ScriptedResponse;
using tavren_inference::ToolCall;

// The messages channel joins updates through add_messages, so a node returns only its new
// messages. The two managed values come from the run; the routing function below reads
// is_last_step and fails without it.
StateSchema agent_schema() {
  StateSchema s("AgentState");
  s.channel("messages", add_messages).managed("is_last_step", IsLastStep).managed("remaining_steps", RemainingSteps);
  return s;
}

// Builds an input holding one message in its JSON form, which is how the messages channel stores
// it.
State human(const char* text) {
  return State(JsonObject{{"messages", host::JsonArray{langchain_core::HumanMessage(text).to_json()}}});
}

// Turns the stored JSON back into typed messages. The lookup throws if the state has no messages
// channel value, so it suits only states that began with a message.
std::vector<langchain_core::MessagePtr> messages_of(const State& state) {
  return langchain_core::messages_from_json(state.values.at("messages"));
}

// The two-node tool loop: the model node calls the bound model, the tools node runs every call
// of the last answer as a task of its own.
CompiledGraphPtr tool_loop(std::shared_ptr<langchain_core::BaseChatModel> model, std::vector<langchain_core::ToolPtr> tools,
                           std::shared_ptr<BaseCheckpointSaver> checkpointer = nullptr) {
  StateGraph graph(agent_schema());
  // The model and tools are captured by value because the compiled graph goes on using them after
  // this function has returned.
  graph.add_node("agent", [model, tools](const State& state, const RunnableConfig& config) -> host::Task<StateUpdate> {
    // Binding gives a separate object for this turn, so graphs that share one model can offer it
    // different tools.
    auto bound = model->bind_tools(tools);
    AIMessage answer = co_await bound->ainvoke(messages_of(state), config);
    JsonObject update;
    // Only the new answer goes into the update; the channel's reducer appends it to the
    // conversation so far.
    update["messages"] = host::JsonArray{answer.to_json()};
    co_return update;
  });
  graph.add_node("tools", [tools](const State& state, const RunnableConfig& config) -> host::Task<StateUpdate> {
    auto messages = messages_of(state);
    // This points into the local messages vector, which must therefore stay alive while the calls
    // are read. It is used without a null check because the route leads here only when the last
    // message is an AI message with tool calls.
    const auto* last = langchain_core::message_as<AIMessage>(messages.back());
    std::vector<host::TaskHandle<ToolMessage>> running;
    for (const auto& call : last->tool_calls) {
      // The lambda captures nothing and takes its arguments by value: the closure is gone at the
      // end of this loop pass, while the coroutine still needs its tool, call and config.
      // Parameters are copied into the coroutine's own frame, captures are not.
      auto run = [](langchain_core::ToolPtr tool, JsonObject call, RunnableConfig config) -> host::Task<ToolMessage> {
        langchain_core::ToolOutput out = co_await tool->ainvoke(call.at("args"), config);
        co_return ToolMessage(out.value(), std::string(call.at("id").as_string()));
      };
      // The tasks are created before any result is awaited, so the tool calls of one answer can
      // overlap.
      for (const auto& t : tools)
        if (t->name == call.at("name").as_string()) running.push_back(host::create_task(run(t, call, config)));
    }
    host::JsonArray results;
    // Awaiting in the order of the calls keeps the tool messages in that order, whichever task
    // finishes first.
    for (auto& r : running) results.emplace_back((co_await r.result()).to_json());
    JsonObject update;
    update["messages"] = std::move(results);
    co_return update;
  });
  graph.add_conditional_edges(
      "agent",
      [](const State& state) -> std::string {
        // The last step must be checked before the tool calls: going on to the tools would need
        // one step more than the limit allows and would raise GraphRecursionError instead of
        // ending with the answer.
        if (state.get("is_last_step")->as_bool()) return "end";
        auto messages = messages_of(state);
        const auto* last = langchain_core::message_as<AIMessage>(messages.back());
        // A last message of another kind gives a null pointer and ends the run, as does an answer
        // without tool calls.
        return last && !last->tool_calls.empty() ? "tools" : "end";
      },
      PathMap{{"tools", "tools"}, {"end", std::string(END)}});
  // The tools always return to the model, so the route after the agent node is the loop's one way
  // out.
  graph.add_edge("tools", "agent");
  graph.set_entry_point("agent");
  return graph.compile(std::move(checkpointer));
}

langchain_core::ToolPtr add_tool() {
  return langchain_core::tool("add", "Adds two numbers.", langchain_core::make_args_schema({{"a", "number"}, {"b", "number"}}),
                              [](JsonObject args) { return args.at("a").to_number<double>() + args.at("b").to_number<double>(); });
}

// Stores the operands as JSON integers; the tool converts them with to_number, so 1 and 2 add up
// to 3.0.
JsonObject args_ab(int a, int b) { return JsonObject{{"a", a}, {"b", b}}; }

// The script gives two calls, then an answer, so the graph runs agent, tools, agent and the model
// is called twice.
TEST(StateGraphRun, TwoNodeToolLoopRunsToEnd) {
  auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedResponse>{
      ScriptedResponse::calls({ToolCall{"c1", "add", args_ab(1, 2)}, ToolCall{"c2", "add", args_ab(3, 4)}}),
      ScriptedResponse::answer("3 and 7")});
  auto app = tool_loop(model, {add_tool()});
  State final_state = host::run_blocking(app->ainvoke(human("add please")));
  auto messages = messages_of(final_state);
  std::vector<std::string> kinds;
  for (const auto& m : messages) kinds.push_back(std::string(m->type()));
  EXPECT_EQ(kinds, (std::vector<std::string>{"human", "ai", "tool", "tool", "ai"}));
  EXPECT_EQ(messages[2]->content, "3.0");
  EXPECT_EQ(messages.back()->text(), "3 and 7");
  EXPECT_FALSE(final_state.values.contains("is_last_step"));  // managed values are not state
  auto calls = model->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The second model call sees the human message, the first answer and both tool results: 1 + 1 +
  // 2 = 4.
  EXPECT_EQ(calls[1].messages.size(), 4u);
  EXPECT_EQ(calls[1].tool_names(), std::vector<std::string>{"add"});
}

TEST(StateGraphRun, ParallelNodesMergeInNodeOrderAndLastValuesTakeOneWrite) {
  StateSchema schema;
  // Appends each write to an array, starting an empty one when the channel holds none. The input
  // passes through it too, so the plain string "input" becomes the first element.
  schema.channel("log", Reducer::binary([](const Json& current, const Json& update) {
    host::JsonArray out = current.is_array() ? current.as_array() : host::JsonArray{};
    out.push_back(update);
    return Json(out);
  }));
  // A channel without a reducer keeps the last value and accepts one write per step.
  schema.channel("last");
  auto writer = [](const char* name, double delay, bool write_last) {
    // Copies the arguments into the node, since the node runs long after this factory call has
    // returned.
    return [=](const State&, const RunnableConfig&) -> host::Task<StateUpdate> {
      co_await host::sleep(delay);
      JsonObject update;
      update["log"] = name;
      if (write_last) update["last"] = name;
      co_return update;
    };
  };
  StateGraph graph(schema);
  // The slow node finishes about 20 ms after the fast one but was added first, so the expected log
  // tells node order from finishing order.
  graph.add_node("slow", writer("slow", 0.02, true)).add_node("fast", writer("fast", 0.0, false));
  graph.add_node("then", writer("then", 0.0, true));
  // The fast node has no outgoing edge, so its path ends there. The slow node writes "last" in
  // step one and "then" writes it in step two, which is one write per step and therefore allowed.
  graph.add_edge(std::string(START), "slow").add_edge(std::string(START), "fast").add_edge("slow", "then");
  State out = host::run_blocking(graph.compile()->ainvoke(State(JsonObject{{"log", "input"}})));
  EXPECT_EQ(out.values.at("log"), boost::json::parse(R"(["input","slow","fast","then"])"));
  EXPECT_EQ(out.values.at("last"), "then");

  // Here both nodes write "last" in the same step, and with no reducer to combine the two values
  // the run must fail.
  StateGraph clash(schema);
  clash.add_node("a", writer("a", 0, true)).add_node("b", writer("b", 0, true));
  clash.add_edge(std::string(START), "a").add_edge(std::string(START), "b");
  EXPECT_THROW(host::run_blocking(clash.compile()->ainvoke(State())), InvalidUpdateError);
}

TEST(StateGraphRun, CheckpointerKeepsEachThreadsStateApart) {
  // The answers are handed out in call order across both threads, so the order of the three runs
  // below matters.
  auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedResponse>{
      ScriptedResponse::answer("one"), ScriptedResponse::answer("two"), ScriptedResponse::answer("other")});
  auto saver = std::make_shared<InMemorySaver>();
  auto app = tool_loop(model, {}, saver);
  auto thread = [](const char* id) {
    return RunnableConfig(JsonObject{{"configurable", JsonObject{{"thread_id", id}}}});
  };
  host::run_blocking(app->ainvoke(human("first"), thread("a")));
  State second = host::run_blocking(app->ainvoke(human("second"), thread("a")));
  State other = host::run_blocking(app->ainvoke(human("hello"), thread("b")));
  // Thread "a" holds first, one, second, two; thread "b" holds only hello and other. A leak
  // between threads would change these counts.
  EXPECT_EQ(messages_of(second).size(), 4u);
  EXPECT_EQ(messages_of(second)[2]->text(), "second");
  EXPECT_EQ(messages_of(other).size(), 2u);
  EXPECT_EQ(model->calls()[1].messages.size(), 3u);  // the model saw the earlier exchange
  auto stored = host::run_blocking(app->aget_state(thread("a")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("messages").as_array().size(), 4u);
  // With a checkpointer the run has to know its thread, so leaving out thread_id is an error and
  // not an unsaved run.
  EXPECT_THROW(host::run_blocking(app->ainvoke(human("no thread"))), host::ValueError);
}

// A node that writes custom items itself and from a task it starts.
NodeFn writing_node(const char* name) {
  return [name](const State&, const RunnableConfig&) -> host::Task<StateUpdate> {
    StreamWriter write = get_stream_writer();
    write(Json(std::string(name) + ":direct"));
    // The name is passed as a std::string parameter because the temporary lambda dies at the end
    // of this statement, while the task resumes later from its own frame. Fetching the writer
    // inside the child checks that a started task inherits the run's writer.
    auto child = host::create_task([](std::string n) -> host::Task<> {
      co_await host::sleep(0.001);
      get_stream_writer()(Json(n + ":from task"));
    }(name));
    // Waiting for the child keeps its item inside this node's step, and so ahead of the "values"
    // part that closes the step.
    co_await child.result();
    JsonObject update;
    update["steps"] = host::JsonArray{name};
    co_return update;
  };
}

// Joins arrays, so an update must itself be an array: ["in"] and then ["one"] give ["in","one"]. A
// channel not yet written counts as empty.
StateSchema steps_schema() {
  StateSchema s;
  s.channel("steps", Reducer::binary([](const Json& a, const Json& b) {
    host::JsonArray out = a.is_array() ? a.as_array() : host::JsonArray{};
    for (const auto& v : b.as_array()) out.push_back(v);
    return Json(out);
  }));
  return s;
}

// Reads the carried data directly, so it fits only streams that do not borrow their states.
std::vector<std::string> describe(const std::vector<StreamPart>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.push_back(p.mode + " " + host::to_json_text(p.data));
  return out;
}

TEST(StateGraphStream, YieldsInputThenValuesPerStepWithCustomItemsInOrder) {
  StateGraph graph(steps_schema());
  graph.add_node("one", writing_node("one")).add_node("two", writing_node("two"));
  graph.set_entry_point("one").add_edge("one", "two");
  auto app = graph.compile();
  // The closure is a temporary with reference captures; it stays valid because run_blocking
  // returns within the same full expression, after the coroutine has ended.
  auto parts = host::run_blocking([&]() -> host::Task<std::vector<StreamPart>> {
    std::vector<StreamPart> out;
    State input(JsonObject{{"steps", host::JsonArray{"in"}}});
    auto stream = app->astream(input, {}, {"values", "custom"});
    while (auto p = co_await stream.next()) out.push_back(std::move(*p));
    co_return out;
  }());
  // Two steps give three "values" parts, one for the input and one after each step, with a node's
  // custom items before the state that includes its update.
  EXPECT_EQ(describe(parts), (std::vector<std::string>{
                                 R"(values {"steps":["in"]})", R"(custom "one:direct")", R"(custom "one:from task")",
                                 R"(values {"steps":["in","one"]})", R"(custom "two:direct")",
                                 R"(custom "two:from task")", R"(values {"steps":["in","one","two"]})"}));
}

TEST(StateGraphStream, BorrowedValuesAreTheStatesOfTheirStepsAndTheLastIsCarried) {
  StateGraph graph(steps_schema());
  graph.add_node("one", writing_node("one")).add_node("two", writing_node("two"));
  graph.set_entry_point("one").add_edge("one", "two");
  auto app = graph.compile();
  // The state is turned into text as soon as it is read, because a borrowed pointer is no longer
  // valid once the next part is asked for.
  struct Seen {
    std::string text;
    bool borrowed;
  };
  auto seen = host::run_blocking([&]() -> host::Task<std::vector<Seen>> {
    std::vector<Seen> out;
    State input(JsonObject{{"steps", host::JsonArray{"in"}}});
    StreamOptions options;
    options.borrow_values = true;
    // Only "values" is requested, so the items the nodes write do not appear and exactly three
    // parts arrive.
    auto stream = app->astream(input, {}, {"values"}, options);
    while (auto p = co_await stream.next()) out.push_back(Seen{host::to_json_text(Json(p->state())), p->borrowed != nullptr});
    co_return out;
  }());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].text, R"({"steps":["in"]})");
  EXPECT_EQ(seen[1].text, R"({"steps":["in","one"]})");
  EXPECT_EQ(seen[2].text, R"({"steps":["in","one","two"]})");
  EXPECT_TRUE(seen[0].borrowed && seen[1].borrowed);
  EXPECT_FALSE(seen[2].borrowed);  // the consumer may keep the final state
}

TEST(StateGraphStream, ClosingTheStreamStopsTheRun) {
  int second_ran = 0;
  StateGraph graph(steps_schema());
  graph.add_node("one", writing_node("one"));
  graph.add_node("two", [&second_ran](const State&, const RunnableConfig&) -> host::Task<StateUpdate> {
    ++second_ran;
    co_return StateUpdate();
  });
  graph.set_entry_point("one").add_edge("one", "two");
  auto app = graph.compile();
  host::run_blocking([&]() -> host::Task<> {
    std::vector<std::string> modes{"custom"};
    auto stream = app->astream(State(), {}, modes);
    // The first read starts the run and returns while node "one" is still in its step, before the
    // item from its child task.
    auto first = co_await stream.next();
    EXPECT_EQ(first->data, "one:direct");
    co_await stream.close();
    // Node "one" needs about 1 ms, so a run that had survived the close would reach "two" within
    // this pause and raise the counter.
    co_await host::sleep(0.01);
  }());
  EXPECT_EQ(second_ran, 0);
}

// A node cut while it waits hands over what it finished: the run checkpoints it, without the
// managed values, and ends with the cut itself; the step's routing never runs.
TEST(StateGraphRun, ACutNodeHandsOverWhatItFinished) {
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "stream read cut" : "run cancelled");
    StateSchema schema = steps_schema();
    schema.managed("is_last_step", IsLastStep);
    StateGraph graph(schema);
    // The first event tells the test that node "two" is waiting; the second is never set, so only
    // a cut can end that wait.
    auto waiting = std::make_shared<host::AsyncEvent>();
    auto never = std::make_shared<host::AsyncEvent>();
    int after = 0;
    graph.add_node("one", writing_node("one"));
    graph.add_node("two", [waiting, never](const State&, const RunnableConfig&) -> host::Task<StateUpdate> {
      // The caught exception travels inside NodeCutShort next to the partial update, which lets
      // the run end with the original cancellation. The test below catches exactly that
      // CancelledError.
      std::exception_ptr cut;
      try {
        waiting->set();
        co_await never->wait();
      } catch (...) {
        cut = std::current_exception();
      }
      throw NodeCutShort{StateUpdate(JsonObject{{"steps", host::JsonArray{"two, part"}}}), cut};
    });
    graph.add_node("after", [&after](const State&, const RunnableConfig&) -> host::Task<StateUpdate> {
      ++after;
      co_return StateUpdate();
    });
    graph.set_entry_point("one").add_edge("one", "two").add_edge("two", "after");
    auto saver = std::make_shared<InMemorySaver>();
    auto app = graph.compile(saver);
    const RunnableConfig thread(JsonObject{{"configurable", JsonObject{{"thread_id", "t"}}}});
    host::run_blocking([&]() -> host::Task<> {
      State input(JsonObject{{"steps", host::JsonArray{"in"}}});
      auto stream = app->astream(input, thread, {"values"});  // lazy: the ainvoke row never starts it
      // Covers both ways of being cut with one task to cancel. The stream was given its own copy
      // of the input above, which has to happen before the input is moved into this call.
      auto run = [&](State given) -> host::Task<> {
        if (!streamed) {
          (void)co_await app->ainvoke(std::move(given), thread);
          co_return;
        }
        while (co_await stream.next()) {
        }
      };
      auto running = host::create_task(run(std::move(input)));
      // Cancelling any earlier could cut node "one" instead, and the checkpoint would then lack
      // the entries expected below.
      co_await waiting->wait();
      running.cancel();
      bool cancelled = false;
      try {
        co_await running.result();
      } catch (const host::CancelledError&) {
        cancelled = true;
      }
      EXPECT_TRUE(cancelled);
      co_await stream.close();
    }());
    const std::optional<Checkpoint> kept = saver->get("t");
    ASSERT_TRUE(kept);
    // The step's partial update is merged like a full one, onto ["in","one"]. The exact comparison
    // also shows that is_last_step was not stored.
    EXPECT_EQ(Json(kept->values), boost::json::parse(R"({"steps": ["in", "one", "two, part"]})"));
    EXPECT_EQ(after, 0);
  }
}

TEST(StateGraphRun, IsLastStepIsTrueOnTheLastStepTheLimitAllows) {
  auto seen = std::make_shared<host::JsonArray>();
  StateSchema schema;
  schema.managed("is_last_step", IsLastStep).managed("remaining_steps", RemainingSteps);
  // Each call compiles a fresh graph, but both graphs append to the same seen array, so its
  // contents must be checked before the second run.
  auto build = [&](bool stop_on_last) {
    StateGraph graph(schema);
    graph.add_node("loop", [seen](const State& state, const RunnableConfig&) -> host::Task<StateUpdate> {
      seen->push_back(host::JsonArray{*state.get("is_last_step"), *state.get("remaining_steps")});
      co_return StateUpdate();
    });
    // Without a path map the returned string is itself the next node's name, or END.
    graph.add_conditional_edges("loop", [stop_on_last](const State& state) {
      return stop_on_last && state.get("is_last_step")->as_bool() ? std::string(END) : std::string("loop");
    });
    graph.set_entry_point("loop");
    return graph.compile();
  };
  RunnableConfig limit3(JsonObject{{"recursion_limit", 3}});
  host::run_blocking(build(true)->ainvoke(State(), limit3));
  // With a limit of 3 the steps see 3, 2 and 1 remaining; the count includes the current step, so
  // the last one sees 1 and not 0.
  EXPECT_EQ(Json(*seen), boost::json::parse("[[false,3],[false,2],[true,1]]"));
  try {
    // This route never ends, so after three steps the node is due a fourth time and the limit is
    // exceeded.
    host::run_blocking(build(false)->ainvoke(State(), limit3));
    FAIL() << "no recursion error";
  } catch (const GraphRecursionError& e) {
    EXPECT_NE(std::string(e.what()).find("Recursion limit of 3 reached"), std::string::npos);
  }
}

TEST(StateGraphStream, EventStreamCarriesModelChunksAndToolEnds) {
  ScriptedResponse call = ScriptedResponse::calls({ToolCall{"c1", "add", args_ab(2, 2)}});
  auto model = std::make_shared<ScriptedChatModel>(
      std::vector<ScriptedResponse>{call, ScriptedResponse::streamed({"It is ", "4"})});
  auto app = tool_loop(model, {add_tool()});
  auto events = host::run_blocking([&]() -> host::Task<std::vector<JsonObject>> {
    std::vector<JsonObject> out;
    auto stream = app->astream_events(human("2+2?"), {}, "v2");
    while (auto e = co_await stream.next()) out.push_back(std::move(*e));
    co_return out;
  }());
  std::vector<std::string> chunks;
  std::vector<Json> tool_outputs;
  for (const auto& e : events) {
    if (e.at("event") == "on_chat_model_stream") chunks.push_back(std::string(e.at("data").at("chunk").at("content").as_string()));
    if (e.at("event") == "on_tool_end") tool_outputs.push_back(e.at("data").at("output"));
  }
  EXPECT_EQ(chunks, (std::vector<std::string>{"", "It is ", "4"}));
  // The event carries the tool's own value, the number 4.0, not the text put into the tool
  // message.
  EXPECT_EQ(tool_outputs, std::vector<Json>{Json(4.0)});
  EXPECT_EQ(events.front().at("event"), "on_chain_start");
  EXPECT_EQ(events.back().at("event"), "on_chain_end");
  // The version is checked in the call itself, before the stream is first read.
  EXPECT_THROW(app->astream_events(State(), {}, "v1"), host::ValueError);
}

TEST(StateGraphRun, AgentsSharingOneModelEachSeeTheirOwnTools) {
  auto model = std::make_shared<ScriptedChatModel>();
  // A responder builds an answer per call, so the interleaved runs need no script in a fixed
  // order.
  model->script().set_responder([](std::size_t) {
    ScriptedResponse r = ScriptedResponse::answer("done");
    r.delay = 0.005;  // both runs are inside the model at once
    return r;
  });
  auto tool_named = [](const char* name) {
    return langchain_core::tool(name, "", langchain_core::make_args_schema({}), [](JsonObject) { return "x"; });
  };
  auto first = tool_loop(model, {tool_named("weather")});
  auto second = tool_loop(model, {tool_named("stocks"), tool_named("news")});
  host::run_blocking([&]() -> host::Task<> {
    // The runs are only collected here and are awaited together by gather: three rounds of two
    // agents give six model calls.
    std::vector<host::Task<State>> runs;
    for (int i = 0; i < 3; ++i) {
      runs.push_back(first->ainvoke(human("w")));
      runs.push_back(second->ainvoke(human("s")));
    }
    co_await host::gather(std::move(runs));
  }());
  auto calls = model->calls();
  ASSERT_EQ(calls.size(), 6u);
  for (const auto& c : calls) {
    // The order of recorded calls is not fixed, so the human text, "w" or "s", tells which agent
    // made each call.
    std::vector<std::string> expected = c.messages[0]->text() == "w" ? std::vector<std::string>{"weather"}
                                                                       : std::vector<std::string>{"stocks", "news"};
    EXPECT_EQ(c.tool_names(), expected);
  }
}

TEST(StateGraphRun, LiveObjectsReachNodesButStayOutOfTheJsonState) {
  struct Emitter {
    int id;
  };
  StateSchema schema;
  schema.channel("seen").object_channel("emitter");
  StateGraph graph(schema);
  graph.add_node("read", [](const State& state, const RunnableConfig&) -> host::Task<StateUpdate> {
    // The lookup gives null when the run brought no emitter; the node then reports -1, which the
    // last check relies on.
    auto emitter = state.objects.get_shared<Emitter>("emitter");
    JsonObject update;
    update["seen"] = emitter ? emitter->id : -1;
    co_return update;
  });
  graph.set_entry_point("read");
  auto saver = std::make_shared<InMemorySaver>();
  auto app = graph.compile(saver);
  State input;
  input.objects.set_shared("emitter", std::make_shared<Emitter>(Emitter{7}));
  RunnableConfig config(JsonObject{{"configurable", JsonObject{{"thread_id", "t"}}}});
  State out = host::run_blocking(app->ainvoke(input, config));
  EXPECT_EQ(out.values.at("seen"), 7);
  EXPECT_NE(out.objects.get_shared<Emitter>("emitter"), nullptr);
  // The live object comes back with the final state but leaves no trace in the checkpoint.
  EXPECT_EQ(Json(saver->get("t")->values), boost::json::parse(R"({"seen":7})"));
  // Checkpoints keep JSON only: the next run of the thread sees only the objects it brings.
  EXPECT_EQ(host::run_blocking(app->ainvoke(State(), config)).values.at("seen"), -1);
}

TEST(StateGraph, CompileRejectsBrokenGraphsAndWritersNeedARun) {
  auto noop = [](const State&, const RunnableConfig&) -> host::Task<StateUpdate> { co_return StateUpdate(); };
  // The extra parentheses matter: without them this line would declare a function instead of a
  // graph.
  StateGraph no_entry((StateSchema()));
  no_entry.add_node("a", noop);
  EXPECT_THROW(no_entry.compile(), host::ValueError);
  StateGraph bad_edge((StateSchema()));
  // Adding an edge to an unknown node is accepted at first; compile is what rejects it. The same
  // holds for the path map target below.
  bad_edge.add_node("a", noop).set_entry_point("a").add_edge("a", "missing");
  EXPECT_THROW(bad_edge.compile(), host::ValueError);
  StateGraph bad_map((StateSchema()));
  bad_map.add_node("a", noop).set_entry_point("a").add_conditional_edges("a", [](const State&) { return "x"; },
                                                                          PathMap{{"x", "nowhere"}});
  EXPECT_THROW(bad_map.compile(), host::ValueError);
  // A reserved name, by contrast, is refused as soon as the node is added.
  EXPECT_THROW(StateGraph(StateSchema()).add_node(std::string(END), noop), host::ValueError);
  EXPECT_THROW(get_stream_writer(), host::RuntimeError);
}

}  // namespace
}  // namespace langgraph
