// A conversation thread across turns that end early, agents that share one checkpointer and one
// thread id, runs of one thread at once, and a graph stream closed while a tool runs.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "net/testing/async_test.hpp"
#include "platform/langgraph/checkpoint.hpp"
#include "platform/langgraph/stream_writer.hpp"
#include "platform/tavren_inference/scripted_chat_model.hpp"
#include "tavren_agents/agent/langgraph_react_agent_interrupted_calls.hpp"
#include "tavren_agents/agent/langgraph_react_agent_test_support.hpp"
#include "tavren_agents/agent/thread_turns.hpp"

namespace tavren_agents::agent {
namespace {

namespace lc = langchain_core;
namespace lg = ::langgraph;
namespace ti = tavren_inference;
using host::Json;
using host::JsonObject;
using testing::async_tool;

JsonObject on_thread(const std::string& thread_id) {
  return JsonObject{{"configurable", JsonObject{{"thread_id", thread_id}}}};
}

std::shared_ptr<LangGraphReactAgent> threaded_agent(std::string name, AgentModel model, std::vector<lc::ToolPtr> tools,
                                                    std::shared_ptr<lg::BaseCheckpointSaver> saver,
                                                    std::vector<std::shared_ptr<BaseAgent>> agents = {}) {
  LangGraphReactAgentOptions options;
  options.name = std::move(name);
  options.model = std::move(model);
  options.tools = std::move(tools);
  options.checkpointer = std::move(saver);
  options.agents = std::move(agents);
  return BaseLangGraphAgent::create<LangGraphReactAgent>(std::move(options));
}

// The ids of the calls of one request that no tool result answers in the messages right after
// the message that made them (where the model services look for them).
std::vector<std::string> unanswered_calls(const ti::ScriptedLMInvoker::Call& request) {
  std::vector<std::string> missing;
  const auto& messages = request.messages;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    std::set<std::string> answered;
    for (std::size_t j = i + 1; j < messages.size() && !messages[j].tool_results().empty(); ++j)
      for (const auto& result : messages[j].tool_results()) answered.insert(result.id);
    for (const auto& call : messages[i].tool_calls())
      if (!answered.contains(call.id)) missing.push_back(call.id);
  }
  return missing;
}

std::vector<std::string> result_texts(const ti::ScriptedLMInvoker::Call& request) {
  std::vector<std::string> texts;
  for (const auto& message : request.messages)
    for (const auto& result : message.tool_results())
      texts.push_back(result.output.is_string() ? std::string(result.output.as_string()) : host::py_str(result.output));
  return texts;
}

enum class Interruption { time_out, stream_closed, caller_cancelled, last_step };

TEST(InterruptedTurns, EveryToolCallIsAnsweredBeforeTheNextModelRequest) {
  struct Row {
    const char* name;
    Interruption how;
  };
  const Row rows[] = {{"a time-out around arun", Interruption::time_out},
                      {"a stream closed at its tool call", Interruption::stream_closed},
                      {"a cancelled caller", Interruption::caller_cancelled},
                      {"the last allowed step", Interruption::last_step}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Calls tools until the second turn's question, then answers.
    auto invoker = std::make_shared<ti::ScriptedLMInvoker>();
    std::atomic<bool> second_turn{false};
    invoker->script().set_responder([&second_turn](std::size_t i) {
      if (second_turn) return ti::ScriptedResponse::answer("fine");
      return ti::ScriptedResponse::calls({{"c" + std::to_string(i), "work", {}}});
    });
    auto started = std::make_shared<host::AsyncEvent>();
    auto never = std::make_shared<host::AsyncEvent>();
    const bool blocks = row.how != Interruption::last_step;
    auto work = async_tool("work", [started, never, blocks](JsonObject, const lc::RunnableConfig&) -> host::Task<lc::ToolOutput> {
      started->set();
      if (blocks) co_await never->wait();
      co_return lc::ToolOutput("worked");
    });
    auto agent = threaded_agent("worker", invoker, {work}, std::make_shared<lg::InMemorySaver>());
    const JsonObject thread = on_thread(std::string("t-") + row.name);

    Json first_output;
    host::run_blocking([&]() -> host::Task<> {
      switch (row.how) {
        case Interruption::time_out: {
          CO_EXPECT_THROW(co_await host::wait_for(agent->arun("first", thread), 2.0), host::TimeoutError);
          break;
        }
        case Interruption::stream_closed: {
          auto stream = agent->arun_a2a_stream("first", thread);
          while (auto record = co_await stream.next())
            if (record->at("event_type") == "tool_call") break;
          co_await stream.close();
          break;
        }
        case Interruption::caller_cancelled: {
          auto run = host::create_task(agent->arun("first", thread));
          co_await started->wait();
          run.cancel();
          bool cancelled = false;
          try {
            (void)co_await run.result();
          } catch (const host::CancelledError&) {
            cancelled = true;
          }
          EXPECT_TRUE(cancelled);
          break;
        }
        case Interruption::last_step: {
          const Json result = co_await agent->arun("first", thread);
          first_output = result.at("output");
          break;
        }
      }
    }());
    const std::size_t first_turn_requests = invoker->call_count();

    second_turn = true;
    const Json answer = host::run_blocking(agent->arun("second", thread));
    EXPECT_EQ(answer.at("output"), "fine");
    const auto requests = invoker->calls();
    ASSERT_EQ(requests.size(), first_turn_requests + 1);
    for (const auto& request : requests) EXPECT_EQ(unanswered_calls(request), std::vector<std::string>{});
    // The call the turn left open is answered as interrupted, not as if it had run.
    const std::vector<std::string> texts = result_texts(requests.back());
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), INTERRUPTED_TOOL_CALL_TEXT);
    // A run stopped at its last step has no answer: it says so instead of answering "".
    if (row.how == Interruption::last_step) {
      EXPECT_EQ(first_output, "Error: Could not extract output from agent's final state.");
    }
  }
}

// A turn cut while its tool runs leaves a call that every later request answers as interrupted;
// the log says so once, at the first of them, and not at each model call of the thread's life.
TEST(InterruptedTurns, ACallLeftOpenIsWarnedOfOnce) {
  auto invoker = std::make_shared<ti::ScriptedLMInvoker>(std::vector<ti::ScriptedResponse>{
      ti::ScriptedResponse::calls({{"call_1_1", "run_diagnostic", {}}}),
      // The next turn calls a tool, then answers; the one after answers at once.
      ti::ScriptedResponse::calls({{"call_2_1", "run_diagnostic", {}}}), ti::ScriptedResponse::answer("fixed"),
      ti::ScriptedResponse::answer("you are welcome")});
  auto started = std::make_shared<host::AsyncEvent>();
  auto release = std::make_shared<host::AsyncEvent>();
  auto diagnostic = async_tool("run_diagnostic", [started, release](JsonObject, const lc::RunnableConfig&) -> host::Task<lc::ToolOutput> {
    // The first call holds until it is cut; the later ones find the gate open.
    started->set();
    co_await release->wait();
    co_return lc::ToolOutput("all good");
  });
  auto agent = threaded_agent("support", invoker, {diagnostic}, std::make_shared<lg::InMemorySaver>());
  const JsonObject thread = on_thread("desk");
  testing::ReactLogCapture logs;
  host::run_blocking([&]() -> host::Task<> {
    auto run = host::create_task(agent->arun("the printer is down", thread));
    co_await started->wait();
    run.cancel();
    CO_EXPECT_THROW((void)co_await run.result(), host::CancelledError);
  }());
  release->set();

  EXPECT_EQ(host::run_blocking(agent->arun("still down?", thread)).at("output"), "fixed");
  EXPECT_EQ(host::run_blocking(agent->arun("thanks", thread)).at("output"), "you are welcome");
  ASSERT_EQ(invoker->call_count(), 4u);
  for (const auto& request : invoker->calls()) EXPECT_EQ(unanswered_calls(request), std::vector<std::string>{});
  std::vector<std::string> warned;
  for (const std::string& line : logs.at(host::LogLevel::WARNING))
    if (line.find("of an interrupted turn") != std::string::npos) warned.push_back(line);
  EXPECT_EQ(warned, std::vector<std::string>{"Agent 'support': tool call 'call_1_1' (run_diagnostic) of an interrupted turn has "
                                     "no result; answering it as interrupted"});
}

TEST(SharedCheckpointer, CoordinatorAndSubAgentEachReadBackOnlyTheirOwnMessages) {
  auto saver = std::make_shared<lg::InMemorySaver>();
  auto sub_invoker = std::make_shared<ti::ScriptedLMInvoker>(
      std::vector<ti::ScriptedResponse>{ti::ScriptedResponse::answer("sub one"), ti::ScriptedResponse::answer("sub two")});
  auto sub = threaded_agent("sub", sub_invoker, {}, saver);
  auto coordinator_invoker = std::make_shared<ti::ScriptedLMInvoker>(std::vector<ti::ScriptedResponse>{
      ti::ScriptedResponse::calls({{"d1", "delegate_to_sub", {{"query", "task one"}}}}),
      ti::ScriptedResponse::answer("coordinator one"),
      ti::ScriptedResponse::calls({{"d2", "delegate_to_sub", {{"query", "task two"}}}}),
      ti::ScriptedResponse::answer("coordinator two")});
  auto coordinator = threaded_agent("coordinator", coordinator_invoker, {}, saver, {sub});

  EXPECT_EQ(host::run_blocking(coordinator->arun("question one", on_thread("conv"))).at("output"), "coordinator one");
  const Json second = host::run_blocking(coordinator->arun("question two", on_thread("conv")));
  EXPECT_EQ(second.at("output"), "coordinator two");

  auto texts_of = [](const ti::ScriptedLMInvoker::Call& request) {
    std::vector<std::string> texts;
    for (const auto& message : request.messages)
      if (message.role != "system") texts.push_back(message.role + ":" + message.text());
    return texts;
  };
  // The sub-agent's thread holds its own exchanges only.
  const auto sub_requests = sub_invoker->calls();
  ASSERT_EQ(sub_requests.size(), 2u);
  EXPECT_EQ(texts_of(sub_requests[1]), (std::vector<std::string>{"user:task one", "assistant:sub one", "user:task two"}));
  // The coordinator's thread keeps its whole conversation, the sub-agent's answers as tool results.
  std::vector<std::string> types;
  for (const auto& message : second.at("full_final_state").at("messages").as_array())
    types.emplace_back(message.at("type").as_string());
  EXPECT_EQ(types, (std::vector<std::string>{"human", "ai", "tool", "ai", "human", "ai", "tool", "ai"}));
  for (const auto& request : coordinator_invoker->calls()) EXPECT_EQ(unanswered_calls(request), std::vector<std::string>{});
  // An agent run on its own keeps its checkpoints where they always were.
  EXPECT_EQ(saver->get("conv")->values.at("messages").as_array().size(), 8u);
}

TEST(ThreadTurnsConcurrency, TwoRunsOnOneThreadAtOnceKeepBothExchanges) {
  auto invoker = std::make_shared<ti::ScriptedLMInvoker>();
  invoker->script().set_responder([](std::size_t i) {
    // The first request of the thread calls the holding tool; every later one answers.
    if (i == 0) return ti::ScriptedResponse::calls({{"h1", "hold", {}}});
    return ti::ScriptedResponse::answer("answer " + std::to_string(i));
  });
  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto hold = testing::text_tool("hold", [&holding, released](JsonObject) {
    holding.set_value();
    released.wait();
    return lc::ToolOutput("held");
  });
  auto saver = std::make_shared<lg::InMemorySaver>();
  auto agent = threaded_agent("turns", invoker, {hold}, saver);

  std::thread first([&] { agent->run("first", on_thread("shared")); });
  holding.get_future().wait();
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    agent->run("second", on_thread("shared"));
    second_done = true;
  });
  // The second run either waits for the thread's turn or, where runs do not take turns, ends.
  for (int i = 0; i < 10'000 && !second_done && ThreadTurns::active(saver.get()) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  release.set_value();
  first.join();
  second.join();

  const std::optional<lg::Checkpoint> checkpoint = saver->get("shared");
  ASSERT_TRUE(checkpoint);
  std::vector<std::string> humans;
  for (const auto& message : checkpoint->values.at("messages").as_array())
    if (message.at("type") == "human") humans.emplace_back(message.at("content").as_string());
  EXPECT_EQ(humans, (std::vector<std::string>{"first", "second"}));
}

// The answer of a run, or what it raised.
host::Task<std::string> answer_of(host::Task<Json> run) {
  try {
    const Json result = co_await std::move(run);
    co_return std::string(result.at("output").as_string());
  } catch (const std::exception& error) {
    co_return std::string("raised: ") + error.what();
  }
}

// The content of a stream's last record, or what it raised.
host::Task<std::string> last_content_of(host::AsyncGenerator<JsonObject> stream) {
  try {
    std::string last;
    while (std::optional<JsonObject> record = co_await stream.next()) last = host::py_str(record->at("content"));
    co_return last;
  } catch (const std::exception& error) {
    co_return std::string("raised: ") + error.what();
  }
}

// Passes loop turns until `runs` runs hold or wait for a turn of `owner` (false when they never
// do): the gate that lets a held run go only once the run after it waits for its turn.
host::Task<bool> until_queued(const void* owner, std::size_t runs) {
  for (int turn = 0; turn < 10'000; ++turn) {
    if (ThreadTurns::active(owner) >= runs) co_return true;
    co_await host::sleep(0);
  }
  co_return false;
}

// The text pieces of a plain stream's next `pieces` chunks (all of them for none), or what it
// raised.
host::Task<std::string> text_of(host::AsyncGenerator<Json>& stream, std::size_t pieces = 0) {
  std::string text;
  try {
    for (std::size_t read = 0; pieces == 0 || read < pieces; ++read) {
      std::optional<Json> piece = co_await host::wait_for(stream.next(), 10.0);
      if (!piece) break;
      if (piece->is_string()) text += piece->as_string();
    }
  } catch (const std::exception& error) {
    text += std::string("raised: ") + error.what();
  }
  co_return text;
}

// Each row holds a first run on thread "t" in a tool (or starts the second run from that tool),
// or leaves a plain stream unread, and starts a second run while the first holds its turn: the
// second waits for it, neither is refused, and the thread keeps both exchanges in order.
TEST(ThreadTurnsConcurrency, RunsOnOneThreadWaitTheirTurnWhereverTheyAreStartedAndReadFrom) {
  enum class Scenario { stream_read_elsewhere_then_run_from_maker, gathered_streams, tool_starts_unawaited_run,
                        two_objects_one_saver, plain_stream_kept_then_run, plain_stream_kept_then_run_elsewhere,
                        plain_streams_read_alternately };
  struct Row {
    const char* name;
    Scenario scenario;
    bool saver;
    bool chat_model = false;  // the plain stream's chat-model road, not the LM invoker's
  };
  const Row rows[] = {
      {"a stream made in one task and read in another, then a run from its maker",
       Scenario::stream_read_elsewhere_then_run_from_maker, true},
      {"two streams of one thread gathered, on a saver", Scenario::gathered_streams, true},
      {"two streams of one thread gathered, without a saver", Scenario::gathered_streams, false},
      {"a tool that starts a run on its own thread and does not await it", Scenario::tool_starts_unawaited_run, true},
      {"two agent objects of one definition on one saver", Scenario::two_objects_one_saver, true},
      {"a plain stream read for one piece and kept, then a run from the reader, over an LM invoker",
       Scenario::plain_stream_kept_then_run, true},
      {"a plain stream read for one piece and kept, then a run from the reader, over a chat model",
       Scenario::plain_stream_kept_then_run, true, true},
      {"a plain stream read for one piece and kept, then a blocking run on another thread, over a chat model",
       Scenario::plain_stream_kept_then_run_elsewhere, true, true},
      {"two plain streams of one thread read alternately by one task, over an LM invoker",
       Scenario::plain_streams_read_alternately, true},
      {"two plain streams of one thread read alternately by one task, over a chat model",
       Scenario::plain_streams_read_alternately, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool spawns = row.scenario == Scenario::tool_starts_unawaited_run;
    // A plain stream's run answers in pieces, more of them than wait for its reader.
    const bool plain = row.scenario == Scenario::plain_stream_kept_then_run ||
                       row.scenario == Scenario::plain_stream_kept_then_run_elsewhere ||
                       row.scenario == Scenario::plain_streams_read_alternately;
    auto responder = [spawns, plain](std::size_t i) {
      if (plain) return ti::ScriptedResponse::streamed({"ans", "wer", " ", std::to_string(i + 1)});
      if (i == 0) return ti::ScriptedResponse::calls({{"c0", spawns ? "spawn" : "hold", {}}});
      return ti::ScriptedResponse::answer("answer " + std::to_string(i));
    };
    auto invoker = std::make_shared<ti::ScriptedLMInvoker>();
    auto chat = std::make_shared<ti::ScriptedChatModel>();
    invoker->script().set_responder(responder);
    chat->script().set_responder(responder);
    const AgentModel model = row.chat_model ? AgentModel(chat) : AgentModel(invoker);
    auto saver = row.saver ? std::make_shared<lg::InMemorySaver>() : nullptr;
    auto held = std::make_shared<host::AsyncEvent>();
    auto release = std::make_shared<host::AsyncEvent>();
    auto hold = async_tool("hold", [held, release](JsonObject, const lc::RunnableConfig&) -> host::Task<lc::ToolOutput> {
      held->set();
      co_await release->wait();
      co_return lc::ToolOutput("held");
    });
    std::weak_ptr<LangGraphReactAgent> self;
    const void* owner = nullptr;
    std::optional<host::TaskHandle<std::string>> follow_up;
    auto spawn = async_tool("spawn", [&](JsonObject, const lc::RunnableConfig&) -> host::Task<lc::ToolOutput> {
      follow_up.emplace(host::create_task(answer_of(self.lock()->arun("second", on_thread("t")))));
      (void)co_await until_queued(owner, 2);
      co_return lc::ToolOutput("spawned");
    });
    auto agent = threaded_agent("chat", model, {hold, spawn}, saver);
    auto other = threaded_agent("chat", model, {hold, spawn}, saver);
    self = agent;
    // The stored thread's turn, or without a saver the turn of the agent's own step links.
    owner = saver ? static_cast<const void*>(saver.get())
                  : static_cast<const void*>(static_cast<const BaseLangGraphAgent*>(agent.get()));
    // Lets the held run go once the second run waits for its turn (or, where it never does, at last).
    auto release_when_queued = [](const void* owner, std::shared_ptr<host::AsyncEvent> release) -> host::Task<> {
      (void)co_await until_queued(owner, 2);
      release->set();
    };

    std::string first;
    std::string second;
    host::run_blocking([&]() -> host::Task<> {
      switch (row.scenario) {
        case Scenario::stream_read_elsewhere_then_run_from_maker:
        case Scenario::two_objects_one_saver: {
          // The first run goes on in a task of its own; the second is this task's.
          const bool streamed = row.scenario == Scenario::stream_read_elsewhere_then_run_from_maker;
          host::Task<std::string> first_run;
          if (streamed)
            first_run = last_content_of(agent->arun_a2a_stream("first", on_thread("t")));
          else
            first_run = answer_of(agent->arun("first", on_thread("t")));
          auto running = host::create_task(std::move(first_run));
          co_await held->wait();
          auto releaser = host::create_task(release_when_queued(owner, release));
          LangGraphReactAgent& second_agent = streamed ? *agent : *other;
          second = co_await answer_of(second_agent.arun("second", on_thread("t")));
          first = co_await running.result();
          co_await releaser.result();
          break;
        }
        case Scenario::gathered_streams: {
          auto one = agent->arun_a2a_stream("first", on_thread("t"));
          auto two = agent->arun_a2a_stream("second", on_thread("t"));
          auto once_held = [](std::shared_ptr<host::AsyncEvent> held,
                              host::AsyncGenerator<JsonObject> stream) -> host::Task<std::string> {
            co_await held->wait();
            co_return co_await last_content_of(std::move(stream));
          };
          auto releaser = host::create_task(release_when_queued(owner, release));
          std::vector<host::Task<std::string>> streams;
          streams.push_back(last_content_of(std::move(one)));
          streams.push_back(once_held(held, std::move(two)));
          const std::vector<std::string> answers = co_await host::gather(std::move(streams));
          first = answers[0];
          second = answers[1];
          co_await releaser.result();
          break;
        }
        case Scenario::tool_starts_unawaited_run: {
          first = co_await answer_of(agent->arun("first", on_thread("t")));
          if (follow_up) second = co_await follow_up->result();
          break;
        }
        case Scenario::plain_stream_kept_then_run: {
          auto stream = agent->arun_stream("first", on_thread("t"));
          first = co_await text_of(stream, 1);
          second = co_await answer_of(host::wait_for(agent->arun("second", on_thread("t")), 10.0));
          first += co_await text_of(stream);
          break;
        }
        case Scenario::plain_stream_kept_then_run_elsewhere: {
          // The waiting run, on a loop of its own, wakes the stream's run on this one.
          auto stream = agent->arun_stream("first", on_thread("t"));
          first = co_await text_of(stream, 1);
          second = co_await host::to_thread([&agent] {
            return host::run_blocking(answer_of(host::wait_for(agent->arun("second", on_thread("t")), 10.0)));
          });
          first += co_await text_of(stream);
          break;
        }
        case Scenario::plain_streams_read_alternately: {
          auto one = agent->arun_stream("first", on_thread("t"));
          auto two = agent->arun_stream("second", on_thread("t"));
          for (bool read_on = true; read_on;) {
            const std::string one_piece = co_await text_of(one, 1);
            const std::string two_piece = co_await text_of(two, 1);
            first += one_piece;
            second += two_piece;
            const bool raised = (first + second).find("raised") != std::string::npos;
            read_on = !(one_piece.empty() && two_piece.empty()) && !raised;
          }
          break;
        }
      }
    }());

    EXPECT_EQ(first, "answer 1");
    EXPECT_EQ(second, "answer 2");
    if (saver) {
      const std::optional<lg::Checkpoint> checkpoint = saver->get("t");
      ASSERT_TRUE(checkpoint);
      std::vector<std::string> kept;
      for (const auto& message : checkpoint->values.at("messages").as_array())
        kept.push_back(std::string(message.at("type").as_string()) + ":" + host::py_str(message.at("content")));
      if (plain)
        EXPECT_EQ(kept, (std::vector<std::string>{"human:first", "ai:answer 1", "human:second", "ai:answer 2"}));
      else
        EXPECT_EQ(kept, (std::vector<std::string>{"human:first", "ai:", std::string("tool:") + (spawns ? "spawned" : "held"),
                                                  "ai:answer 1", "human:second", "ai:answer 2"}));
    }
  }
}

// A run that waits long for its turn says so once, naming the thread and what holds it: a tool
// that awaits a run on the thread its own run holds (which waits for ever: the test cancels it
// once it has said so), or an A2A stream kept unread after its tool call (read on once it has).
TEST(ThreadTurnsConcurrency, ARunThatWaitsLongForItsTurnSaysOnceWhatHoldsIt) {
  enum class Scenario { tool_awaits_run_of_same_object, tool_awaits_run_of_other_object, a2a_stream_kept };
  struct Row {
    const char* name;
    Scenario scenario;
    const char* warning;
  };
  const Row rows[] = {
      {"a tool that awaits a run of its own agent on its run's thread", Scenario::tool_awaits_run_of_same_object,
       "Agent 'chat': a run has waited 0.05 s for its turn on thread 't' in namespace '', held by a run of agent "
       "'chat'"},
      {"a tool that awaits a run of another object on its checkpointer and thread",
       Scenario::tool_awaits_run_of_other_object,
       "Agent 'chat-copy': a run has waited 0.05 s for its turn on thread 't' in namespace '', held by a run of "
       "agent 'chat'"},
      {"an A2A stream kept after its tool call, then a run from its reader", Scenario::a2a_stream_kept,
       "Agent 'chat': a run has waited 0.05 s for its turn on thread 't' in namespace '', held by a stream of agent "
       "'chat' not read to its end"},
  };
  constexpr double kShortWait = 0.05;
  struct ShortLongWait {
    ShortLongWait() { ThreadTurns::set_long_wait_for_tests(kShortWait); }
    ~ShortLongWait() { ThreadTurns::set_long_wait_for_tests(ThreadTurns::kLongWaitSeconds); }
  } const short_wait;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto invoker = std::make_shared<ti::ScriptedLMInvoker>();
    const bool streamed = row.scenario == Scenario::a2a_stream_kept;
    invoker->script().set_responder([streamed](std::size_t i) {
      if (i == 0) return ti::ScriptedResponse::calls({{"c0", streamed ? "note" : "await_run", {}}});
      return ti::ScriptedResponse::answer("answer " + std::to_string(i));
    });
    auto saver = std::make_shared<lg::InMemorySaver>();
    std::weak_ptr<LangGraphReactAgent> target;
    auto await_run = async_tool("await_run", [&target](JsonObject, const lc::RunnableConfig&) -> host::Task<lc::ToolOutput> {
      co_return lc::ToolOutput(co_await answer_of(target.lock()->arun("inner", on_thread("t"))));
    });
    auto note = async_tool("note", [](JsonObject, const lc::RunnableConfig&) -> host::Task<lc::ToolOutput> {
      co_return lc::ToolOutput("noted");
    });
    auto agent = threaded_agent("chat", invoker, {await_run, note}, saver);
    auto copy = threaded_agent("chat-copy", invoker, {await_run, note}, saver);
    target = row.scenario == Scenario::tool_awaits_run_of_other_object ? copy : agent;

    utils::testing::LogCapture logs("tavren_agents.agent.base_langgraph_agent");
    auto turn_warnings = [&logs] {
      std::vector<std::string> found;
      for (const std::string& message : logs.at(host::LogLevel::WARNING))
        if (message.find("for its turn") != std::string::npos) found.push_back(message);
      return found;
    };
    // Passes loop turns until the warning has come; then, for a second warning that must not
    // come, as long again as it took and a few waits more.
    auto until_warned = [&turn_warnings]() -> host::Task<> {
      for (int turn = 0; turn < 20'000 && turn_warnings().empty(); ++turn) co_await host::sleep(0.001);
      co_await host::sleep(5 * kShortWait);
    };
    std::string first;
    std::string second;
    host::run_blocking([&]() -> host::Task<> {
      if (streamed) {
        auto stream = agent->arun_a2a_stream("first", on_thread("t"));
        while (auto record = co_await stream.next())
          if (record->at("event_type") == "tool_call") break;
        auto run = host::create_task(answer_of(agent->arun("second", on_thread("t"))));
        co_await until_warned();
        first = co_await last_content_of(std::move(stream));
        second = co_await run.result();
        co_return;
      }
      auto run = host::create_task(answer_of(agent->arun("first", on_thread("t"))));
      co_await until_warned();
      run.cancel();
      try {
        first = co_await run.result();
      } catch (const host::CancelledError&) {
        first = "cancelled";
      }
    }());
    EXPECT_EQ(turn_warnings(), std::vector<std::string>{row.warning});
    if (streamed) {
      EXPECT_EQ(first, "answer 1");
      EXPECT_EQ(second, "answer 2");
    } else {
      EXPECT_EQ(first, "cancelled");
    }
    EXPECT_EQ(ThreadTurns::active(saver.get()), 0u);
  }
}

TEST(GraphStreamClose, ClosingDuringAToolWaitsForTheStepBeforeTheAgentGoes) {
  auto invoker = std::make_shared<ti::ScriptedLMInvoker>(std::vector<ti::ScriptedResponse>{
      ti::ScriptedResponse::calls({{"s1", "second_long", {}}}), ti::ScriptedResponse::answer("done")});
  auto never = std::make_shared<host::AsyncEvent>();
  // A tool that finishes its second's work even when its call is cancelled: the tools node goes
  // on with its output after the cancellation, on the agent.
  auto second_long = async_tool("second_long", [never](JsonObject, const lc::RunnableConfig&) -> host::Task<lc::ToolOutput> {
    lg::get_stream_writer()(Json(JsonObject{{"started", true}}));
    try {
      co_await never->wait();
    } catch (...) {
    }
    try {
      co_await host::sleep(1.0);
    } catch (...) {
    }
    co_return lc::ToolOutput("finished");
  });
  auto agent = threaded_agent("closing", invoker, {second_long}, nullptr);
  host::run_blocking([&]() -> host::Task<> {
    lg::State input = agent->_prepare_graph_input(Json("go"), RunKwargs{});
    auto stream = agent->_compiled_graph->astream(std::move(input), testing::thread_config("c"), {"values", "custom"});
    while (auto part = co_await stream.next())
      if (part->mode == "custom") break;
    co_await stream.close();
    agent.reset();  // the caller is done with the agent once the stream is closed
  }());
  EXPECT_EQ(agent, nullptr);
}

}  // namespace
}  // namespace tavren_agents::agent
