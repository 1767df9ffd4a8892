/*
 * Runs the agent's tool-calling step against small fake tools, stores and memories, then checks
 * the state update, logs and warnings that come out. Some tests hand _execute_tool_calls a
 * ready-made answer with a state and a thread; others send a scripted model through arun, so that
 * results also pass through the conversation into the next model request. Fakes report what they
 * saw through shared pointers or public fields, which the tests read afterwards. Stored outputs
 * are looked up by call id and thread id, so both must agree between storing and reading.
 */
#include <gtest/gtest.h>

#include <thread>

#include "host/pyformat.hpp"
#include "host/timefmt.hpp"
#include "host/sync.hpp"
#include "host/testing/arrivals.hpp"
#include "host/warnings.hpp"
#include "host/worker_pool.hpp"
#include "platform/langgraph/checkpoint.hpp"
#include "platform/tavren_core/chunk.hpp"
#include "host/task.hpp"
#include "net/testing/async_test.hpp"
#include "tavren_agents/agent/base_langgraph_agent_test_support.hpp"
#include "tavren_agents/agent/langgraph_react_agent_test_support.hpp"
#include "tavren_agents/utils/langgraph/tool_output_management/tool_output_test_support.hpp"

namespace {

namespace lc = langchain_core;
namespace lg = ::langgraph;
namespace ti = tavren_inference;
using namespace tavren_agents::agent;
using namespace tavren_agents::agent::testing;
using host::Json;
using host::JsonArray;
using host::JsonObject;

// The text is empty and the calls keep the order given, which lets a test tell call order from
// completion order in the update.
lc::AIMessage answer_calling(std::vector<JsonObject> calls) { return lc::AIMessage(Json(""), std::move(calls)); }

// Keeps the order of the update's messages, which is what the ordering tests compare. The update
// must hold "messages", and each content must be a string, since both are read without a fallback.
std::vector<std::string> contents(const lg::StateUpdate& update) {
  std::vector<std::string> out;
  for (const auto& message : update.values.at("messages").as_array()) out.emplace_back(message.at("content").as_string());
  return out;
}

// The name and the delay are captured by value because the tool body runs long after this function
// has returned. The delay decides when the call finishes relative to its siblings.
lc::ToolPtr sleeping_tool(std::string name, double seconds) {
  return async_tool(name, [name, seconds](JsonObject, const lc::RunnableConfig&) -> host::Task<lc::ToolOutput> {
    co_await host::sleep(seconds);
    co_return lc::ToolOutput(name + " done");
  });
}

// The slow call comes first in the answer but sleeps 50 ms, while the fast one sleeps 0. Results
// are folded by run_and_fold as each call ends, so "fast done" lands at index 0 although its call
// is second. Collecting the results in call order would reverse the expected list.
TEST(ToolExecutionTest, ResultsAreKeptInCompletionOrder) {
  auto agent = make_scripted_agent({}, {sleeping_tool("slow", 0.05), sleeping_tool("fast", 0.0)}).agent;
  const auto state = tool_state();
  const auto update = host::run_blocking(agent->_execute_tool_calls(
      answer_calling({call("slow", {}, "c1"), call("fast", {}, "c2")}), state, thread_config("t")));
  EXPECT_EQ(contents(update), (std::vector<std::string>{"fast done", "slow done"}));
}

// The nameless call raises KeyError in _run_single_tool_call before any tool is looked up, so
// run_tool turns the failure into a tool message. That happens at once, while "slow" sleeps 20 ms,
// which is why the error is expected at index 0 and the sibling's answer at index 1.
TEST(ToolExecutionTest, AFailingTaskAnswersWithItsErrorAndItsSiblingsAreKept) {
  auto agent = make_scripted_agent({}, {sleeping_tool("slow", 0.02)}).agent;
  const auto state = tool_state();
  JsonObject nameless{{"args", JsonObject{}}, {"id", "c0"}};
  const auto update = host::run_blocking(agent->_execute_tool_calls(
      answer_calling({nameless, call("slow", {}, "c1")}), state, thread_config("t")));
  const auto texts = contents(update);
  ASSERT_EQ(texts.size(), 2u);
  // A prefix match: the quoted tool name is empty because the call has none, and the wording of
  // the error after the colon is left open.
  EXPECT_EQ(texts[0].rfind("Error executing tool '': ", 0), 0u);
  // The call brought an id of its own, so the error must answer that id and not a made-up one;
  // otherwise "c0" would stay unanswered in the conversation.
  EXPECT_EQ(update.values.at("messages").at(0).at("tool_call_id"), "c0");
  EXPECT_EQ(texts[1], "slow done");
}

TEST(ToolExecutionTest, CancellingTheNodeCancelsEveryTask) {
  auto cancelled = std::make_shared<int>(0);
  auto blocking = async_tool("block", [cancelled](JsonObject, const lc::RunnableConfig&) -> host::Task<lc::ToolOutput> {
    // Lives in the coroutine's frame, so its destructor runs when a cancellation unwinds the
    // sleep. A body that got past the sleep sets finished first and is not counted; the counter
    // thus holds the number of bodies that were cut.
    struct Count {
      std::shared_ptr<int> n;
      bool finished = false;
      ~Count() {
        if (!finished) ++*n;
      }
    } count{cancelled};
    co_await host::sleep(30.0);
    count.finished = true;
    co_return lc::ToolOutput("never");
  });
  auto agent = make_scripted_agent({}, {blocking}).agent;
  host::run_blocking([&]() -> host::Task<void> {
    const auto state = tool_state();
    const lc::RunnableConfig config = thread_config("t");
    const lc::AIMessage answer = answer_calling({call("block", {}, "a"), call("block", {}, "b")});
    auto node = host::create_task(agent->_execute_tool_calls(answer, state, config));
    // Gives both calls time to enter their bodies. A call cancelled before it started would not
    // have built its Count, and the final total would fall short of 2.
    co_await host::sleep(0.02);
    node.cancel();
    bool was_cancelled = false;
    try {
      // The limit keeps a lost cancellation from holding the test for the tools' full 30 seconds:
      // after 2 seconds the wait ends with a timeout, which the handler below does not take for a
      // cancellation.
      auto outcome = host::wait_for(node.result(), 2.0);
      co_await std::move(outcome);
    } catch (const host::CancelledError&) {
      was_cancelled = true;
    }
    EXPECT_TRUE(was_cancelled);
  }());
  EXPECT_EQ(*cancelled, 2);
}

// The node starts from a copy of the state's two artifacts and appends the tool's one, so the
// update carries the full list of three. The update has to be complete because it replaces the
// state's list, and the state itself must still count two afterwards.
TEST(ToolExecutionTest, ArtifactsOfTheStateAreCopiedNotExtended) {
  auto artifact_tool = text_tool("art", [](JsonObject) {
    return lc::ToolOutput(host::parse_json(R"({"result": "made", "artifacts": [{"name": "new"}]})"));
  });
  auto agent = make_scripted_agent({}, {artifact_tool}).agent;
  auto state = tool_state();
  state.values["artifacts"] = host::parse_json(R"([{"name": "a"}, {"name": "b"}])");
  const auto update =
      host::run_blocking(agent->_execute_tool_calls(answer_calling({call("art", {}, "c1")}), state, thread_config("t")));
  EXPECT_EQ(update.values.at("artifacts"), host::parse_json(R"([{"name": "a"}, {"name": "b"}, {"name": "new"}])"));
  EXPECT_EQ(state.values.at("artifacts").as_array().size(), 2u);
}

// A content-and-artifact tool answers the model with its content alone: its tool message in the
// run's state (and so in every checkpoint of the thread) carries no artifact.
TEST(ToolExecutionTest, AContentAndArtifactToolsMessageHoldsItsContentAlone) {
  lc::StructuredTool::Options options;
  options.name = "table";
  options.description = "A test tool.";
  options.args_schema = open_schema();
  options.response_format = "content_and_artifact";
  options.func = [](JsonObject, const lc::ToolRunContext&) {
    // The pair is a two-element array: first the content for the model, then the artifact for the
    // program.
    return lc::ToolOutput(Json(host::JsonArray{"two rows", JsonObject{{"rows", host::JsonArray{1, 2}}}}));
  };
  auto agent = make_scripted_agent({ti::ScriptedResponse::calls({{"c1", "table", {}}}), ti::ScriptedResponse::answer("Two.")},
                                   {lc::StructuredTool::from_function(std::move(options))})
                   .agent;
  const Json result = host::run_blocking(agent->arun("Count the rows", JsonObject{}));
  // Index 2 is the tool's answer: the query is at 0 and the model's message with the call at 1.
  const Json& message = result.at("full_final_state").at("messages").at(2);
  EXPECT_EQ(message.at("type"), "tool");
  EXPECT_EQ(message.at("content"), "two rows");
  EXPECT_EQ(message.at("artifact"), Json(nullptr));
}

// Three calls in one step cover what the update adds up and what it leaves out. The two "counted"
// calls report 10 and 5 input tokens, which _process_tool_usage sums to 15. The missing tool
// contributes a message but no usage.
TEST(ToolExecutionTest, MetadataUsageAndMissingTools) {
  auto with_usage = text_tool("counted", [](JsonObject args) {
    // The total_tokens value stays 2 whatever n is; the test looks at the input_tokens sum and not
    // at whether the three figures agree.
    JsonObject out{{"result", "ok"},
                   {"usage_metadata", JsonObject{{"input_tokens", args.at("n")}, {"output_tokens", 1}, {"total_tokens", 2}}},
                   {"metadata", JsonObject{{"previous_step_ids", JsonArray{"s1"}}}}};
    return lc::ToolOutput(Json(std::move(out)));
  });
  auto agent = make_scripted_agent({}, {with_usage}).agent;
  const auto state = tool_state();
  host::WarningCapture warnings;
  const auto update = host::run_blocking(agent->_execute_tool_calls(
      answer_calling({call("counted", {{"n", 10}}, "c1"), call("counted", {{"n", 5}}, "c2"), call("missing", {}, "c3")}),
      state, thread_config("t")));
  EXPECT_EQ(update.values.at("total_usage").at("input_tokens"), 15);
  // Only previous step ids were reported: no metadata update.
  EXPECT_FALSE(update.values.contains("metadata"));
  // No tool here offers references, and an empty collection is left out of the update instead of
  // being written as an empty list.
  EXPECT_FALSE(update.values.contains("references"));
  bool saw_missing = false;
  for (const auto& message : update.values.at("messages").as_array()) {
    if (message.at("tool_call_id") == "c3") {
      saw_missing = true;
      EXPECT_EQ(message.at("content"), "Error: Tool 'missing' not found.");
      // A tool that is not found is answered before the clock is started, so the recorded time is
      // exactly 0.0 and can be compared for equality.
      EXPECT_EQ(message.at("tool_calls").at("time"), 0.0);
    } else {
      // The usage is also attached to the call's own message by
      // _add_usage_metadata_to_tool_message, which acts when the call produced a single message of
      // type "tool".
      EXPECT_TRUE(message.at("response_metadata").as_object().contains("usage_metadata"));
    }
  }
  EXPECT_TRUE(saw_missing);
}

// A tool that answers with a map takes the older conversion, which is deprecated; the tools node
// makes that call itself, so the application has nothing to change and sees no warning. A capture
// still records it, named by its file in the source tree.
TEST(ToolExecutionTest, TheNodesOwnUseOfTheOlderConversionIsRecordedButNotShown) {
  // The map answer is what sends this tool through the older conversion; a plain text answer would
  // not serve the test.
  auto lookup = text_tool("lookup", [](JsonObject) { return lc::ToolOutput(host::parse_json(R"({"result": "found"})")); });
  // Builds a new agent for each half of the test, because a run uses up the scripted answers.
  const auto agent = [&] {
    return make_scripted_agent(
               {ti::ScriptedResponse::calls({{"call_1", "lookup", {}}}), ti::ScriptedResponse::answer("Found it.")},
               {lookup})
        .agent;
  };
  {
    auto quiet = agent();  // made first: the first agent sets up the root logger's handlers
    tavren_agents::utils::testing::LogCapture logs(host::root_logger(), {.debug = false});
    EXPECT_EQ(host::run_blocking(quiet->arun("Look it up", JsonObject{})).at("output"), "Found it.");
    EXPECT_EQ(logs.at_least(host::LogLevel::WARNING), std::vector<std::string>{});
  }
  // Opened after the quiet run has finished, so the single warning expected below belongs to the
  // second run, which makes one tool call.
  host::WarningCapture warnings;
  host::run_blocking(agent()->arun("Look it up", JsonObject{}));
  const auto recorded = warnings.messages();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].category, host::WarningCategory::DeprecationWarning);
  EXPECT_EQ(recorded[0].message,
            "_process_legacy_tool_output is deprecated since version 0.5.0: Use _process_command_tool_output instead");
  EXPECT_EQ(recorded[0].filename, "src/tavren_agents/agent/langgraph_react_agent_output.cpp");
}

// An empty map is not truthy, so _accumulate_tool_result does not add it to the list of usages.
// With nothing to sum, _process_tool_usage returns null and _build_tool_state_updates leaves
// "total_usage" out, where adding the empty map could have produced an entry without figures.
TEST(ToolExecutionTest, AnEmptyUsageMapAddsNothingToTheTotal) {
  auto empty_usage = text_tool("quiet", [](JsonObject) {
    return lc::ToolOutput(host::parse_json(R"({"result": "ok", "usage_metadata": {}})"));
  });
  auto agent = make_scripted_agent({}, {empty_usage}).agent;
  const auto state = tool_state();
  host::WarningCapture warnings;
  const auto update =
      host::run_blocking(agent->_execute_tool_calls(answer_calling({call("quiet", {}, "c1")}), state, thread_config("t")));
  EXPECT_EQ(contents(update), std::vector<std::string>{"ok"});
  EXPECT_FALSE(update.values.contains("total_usage"));
}

// A call with no id, or an empty one, gets a made-up id that its tool message and its stored
// output share.
TEST(ToolExecutionTest, ACallWithoutIdKeepsItsFallbackIdThroughout) {
  // Both forms fail names_its_call in run_tool, which writes the made-up id into its own copy of
  // the call before anything else reads it. The later check in _run_single_tool_call then finds an
  // id and does not make a second one, which is what keeps the message and the stored output
  // together.
  for (const bool empty_id : {false, true}) {
    SCOPED_TRACE(empty_id ? "empty id" : "no id");
    auto manager = make_manager();
    auto echo = text_tool("echo", [](JsonObject) { return lc::ToolOutput("stored text"); });
    echo->store_final_output = true;
    auto agent = make_scripted_agent({}, {echo}, manager).agent;
    const auto state = tool_state(manager);
    JsonObject no_id{{"name", "echo"}, {"args", JsonObject{}}};
    if (empty_id) no_id["id"] = "";
    const auto update = host::run_blocking(agent->_execute_tool_calls(answer_calling({no_id}), state, thread_config("t")));
    const std::string id(update.values.at("messages").at(0).at("tool_call_id").as_string());
    // The prefix has 10 characters and is followed by the first 8 of a hex uuid, 18 in all.
    // Checked with ASSERT because the id is used for the lookup below.
    ASSERT_EQ(id.size(), std::string("tool_call_").size() + 8);
    EXPECT_EQ(id.rfind("tool_call_", 0), 0u);
    // Looks the output up by the id read from the tool message, so a different id used for storing
    // would show as a missing entry.
    const auto stored = manager->get_output(id, std::string("t"));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored->data, Json("stored text"));
    EXPECT_EQ(stored->agent_name, std::optional<std::string>("tester"));
  }
}

// Follows one output from its tool through the store into another tool's argument. The model calls
// fetch, then sum with a reference to call_1, then sum with a reference to an id that was not
// stored, and finally answers. The call ids are fixed in the script so that the references can
// name them.
TEST(ToolExecutionTest, ReferencesResolveFromAStoredOutput) {
  auto manager = make_manager();
  auto fetch = text_tool("fetch", [](JsonObject) {
    // Only the value under "result" is stored, so the reference later yields the rows and "note"
    // does not reach the second tool.
    return lc::ToolOutput(host::parse_json(R"({"result": {"rows": [1, 2, 3]}, "note": "big"})"));
  });
  fetch->store_final_output = true;
  auto received = std::make_shared<Json>();
  auto sum = text_tool("sum", [received](JsonObject args) {
    *received = args.at("data");
    return lc::ToolOutput("6");
  });
  host::WarningCapture warnings;
  auto scripted = make_scripted_agent({ti::ScriptedResponse::calls({{"call_1", "fetch", {}}}),
                                       ti::ScriptedResponse::calls({{"call_2", "sum", {{"data", "$tool_output.call_1"}}}}),
                                       ti::ScriptedResponse::calls({{"call_3", "sum", {{"data", "$tool_output.nothing"}}}}),
                                       ti::ScriptedResponse::answer("The sum is 6.")},
                                      {fetch, sum}, manager);
  ReactLogCapture logs;
  // The thread id must stay the same for the whole run, as outputs are stored and resolved per
  // thread.
  JsonObject kwargs{{"configurable", JsonObject{{"thread_id", "conv-1"}}}};
  const Json result = host::run_blocking(scripted.agent->arun("Sum the rows", kwargs));
  EXPECT_EQ(result.at("output"), "The sum is 6.");
  // Still the data of call_2: resolving the unknown reference of call_3 fails before the tool is
  // invoked, so the third call does not overwrite what was received.
  EXPECT_EQ(*received, host::parse_json(R"({"rows": [1, 2, 3]})"));

  // The query is at index 0, and each of the three rounds adds a model message and a tool message:
  // 1 and 2, 3 and 4, 5 and 6. Index 6 is therefore the answer to the bad reference. Its
  // "Reference error" prefix comes from the separate handler for ToolReferenceError; other
  // failures read "Error executing tool".
  const auto& messages = result.at("full_final_state").at("messages").as_array();
  const std::string bad_reference(messages.at(6).at("content").as_string());
  EXPECT_EQ(bad_reference.rfind("Reference error in tool 'sum': Tool output not found for call ID: nothing", 0), 0u);
  // The debug line shows the arguments as the tool receives them: the stored data in place of
  // the reference.
  bool saw_line = false;
  for (const auto& line : logs.at(host::LogLevel::DEBUG)) {
    if (line.find("Resolved references for tool 'sum'") == std::string::npos) continue;
    saw_line = true;
    EXPECT_NE(line.find("in thread 'conv-1', Resolved args: {'data': {'rows': [1, 2, 3]}}"), std::string::npos) << line;
  }
  EXPECT_TRUE(saw_line);
  // The first call saw no stored outputs; later ones see the block with the stored call.
  const auto calls = scripted.invoker->calls();
  EXPECT_EQ(calls[0].messages.front().text(), DEFAULT_INSTRUCTION);
  EXPECT_NE(calls[1].messages.front().text().find("$tool_output.call_1"), std::string::npos);
}

// A memory service that answers when the test lets it (or after ten seconds).
class HeldMemory : public RecordingMemory {
 public:
  // Keeps a reference, so the Arrivals object has to outlive the memory and any search still
  // waiting in it.
  explicit HeldMemory(host::testing::Arrivals& held) : held_(held) {}
  host::JsonArray search(std::string_view, const std::string&, std::optional<std::int64_t>) override {
    // Blocks the calling thread instead of suspending a coroutine. A waiting search thus occupies
    // a worker thread for as long as it is held, which is the load the test needs.
    held_.hold(10);
    return {};
  }

 private:
  host::testing::Arrivals& held_;
};

// Slow calls to a user's memory service hold none of the threads the library keeps for its own
// in-process work: a reference to a stored output resolves while 64 searches wait.
TEST(ToolExecutionTest, AReferenceResolvesWhileSlowMemorySearchesWait) {
  // Declared before the agent whose memory refers to it, so it is destroyed after that agent.
  host::testing::Arrivals searching;
  // A separate agent does the searching. It shares no store or state with the agent that resolves
  // the reference, so the worker threads are what the two could compete for.
  auto remembering = BaseLangGraphAgent::create<OneNodeAgent>(agent_options("remembering"));
  remembering->memory = std::make_shared<HeldMemory>(searching);
  auto manager = make_manager();
  // Puts the output in the store directly, under the same thread id as the later call's
  // configuration, so no fetch run is needed first.
  tom::StoreOutputParams stored;
  stored.call_id = "call_1";
  stored.tool_name = "fetch";
  stored.data = host::parse_json(R"({"rows": [1, 2, 3]})");
  stored.thread_id = "t";
  manager->store_output(stored);
  auto received = std::make_shared<Json>();
  auto sum = text_tool("sum", [received](JsonObject args) {
    *received = args.at("data");
    return lc::ToolOutput("6");
  });
  auto agent = make_scripted_agent({}, {sum}, manager).agent;
  const auto state = tool_state(manager);
  // Enough searches to fill the library's own pool, were they to run there.
  const std::size_t filling = std::min<std::size_t>(64, host::worker_pool(host::Blocking::library).max_threads());
  host::run_blocking([&]() -> host::Task<void> {
    std::vector<host::Task<std::pair<Json, JsonArray>>> searches;
    for (int i = 0; i < 64; ++i) searches.push_back(remembering->_aaugment_query_with_memory(Json("q"), std::nullopt));
    auto waiting = host::create_task(host::gather(std::move(searches)));
    // Polls in 2 ms steps, about 5 seconds at most, until enough searches are blocked. Resolving
    // earlier would prove nothing, since free threads could still be left. The sleep also hands
    // control back to the loop so that the searches can start.
    for (int turn = 0; turn < 2500 && searching.count() < filling; ++turn) co_await host::sleep(0.002);
    EXPECT_GE(searching.count(), filling);
    // Named: a temporary of a co_await expression holding string literals trips g++ 12.
    const lc::AIMessage citing = answer_calling({call("sum", {{"data", "$tool_output.call_1"}}, "c2")});
    const lc::RunnableConfig config = thread_config("t");
    // One second is far below the ten seconds a search may be held, so a reference queued behind
    // the searches times out here instead of succeeding late.
    host::Task<lg::StateUpdate> resolving = host::wait_for(agent->_execute_tool_calls(citing, state, config), 1.0);
    try {
      const auto update = co_await std::move(resolving);
      EXPECT_EQ(contents(update), std::vector<std::string>{"6"});
    } catch (const host::TimeoutError&) {
      ADD_FAILURE() << "the reference waited for the memory searches";
    }
    // Must come before the wait for the searches, and is reached after a timeout as well;
    // otherwise they would sit out their ten-second hold.
    searching.open();
    (void)co_await waiting.result();
  }());
  EXPECT_EQ(*received, host::parse_json(R"({"rows": [1, 2, 3]})"));
}

// The tool succeeds and the write fails. The inner handler in _execute_tool_with_management
// catches the store's error on its own, logs it and leaves tool_output untouched. If the outer
// handler took it, the model would read an error text in place of "real answer".
TEST(ToolExecutionTest, AFailedStoreKeepsTheRealOutput) {
  auto provider = std::make_shared<tom::testing::FlakyProvider>();
  provider->fail_store = true;
  auto manager = make_manager(provider);
  auto echo = text_tool("echo", [](JsonObject) { return lc::ToolOutput("real answer"); });
  echo->store_final_output = true;
  auto agent = make_scripted_agent({}, {echo}, manager).agent;
  const auto state = tool_state(manager);
  ReactLogCapture logs;
  const auto update =
      host::run_blocking(agent->_execute_tool_calls(answer_calling({call("echo", {}, "c1")}), state, thread_config("t")));
  EXPECT_EQ(contents(update), std::vector<std::string>{"real answer"});
  EXPECT_TRUE(logs.contains(host::LogLevel::ERROR, "Storing the output of tool 'echo' failed"));
}

// Records the threads its writes run on.
class ThreadRecordingProvider : public tavren_agents::storage::providers::InMemoryStorageProvider {
 public:
  // Notes the thread before the write itself. The list has no lock, so it suits a test with one
  // write whose result is read after the run.
  void store(const std::string& key, tavren_agents::storage::providers::SharedJson data) override {
    threads.push_back(std::this_thread::get_id());
    InMemoryStorageProvider::store(key, std::move(data));
  }
  std::vector<std::thread::id> threads;
};

TEST(ToolExecutionTest, StoringRunsOffTheEventLoop) {
  auto provider = std::make_shared<ThreadRecordingProvider>();
  auto manager = make_manager(provider);
  auto echo = text_tool("echo", [](JsonObject) { return lc::ToolOutput("x"); });
  echo->store_final_output = true;
  auto agent = make_scripted_agent({}, {echo}, manager).agent;
  const auto state = tool_state(manager);
  host::run_blocking(agent->_execute_tool_calls(answer_calling({call("echo", {}, "c1")}), state, thread_config("t")));
  // Exactly one write is expected, and the check has to stop the test on failure because the next
  // line reads the first entry.
  ASSERT_EQ(provider->threads.size(), 1u);
  // run_blocking is called from the test's own thread, which stands for the event loop in this
  // comparison.
  EXPECT_NE(provider->threads[0], std::this_thread::get_id());
}

// Holds every write until the test opens the way, and notes each write that is done.
class HeldWritesProvider : public tavren_agents::storage::providers::InMemoryStorageProvider {
 public:
  // The order matters: the write is held before the data goes in, and "written" is signalled after
  // it is in. A test that has waited for "written" can therefore look for the data without racing
  // the worker thread.
  void store(const std::string& key, tavren_agents::storage::providers::SharedJson data) override {
    writing.hold();
    InMemoryStorageProvider::store(key, std::move(data));
    written.arrive();
  }
  host::testing::Arrivals writing;
  host::testing::Arrivals written;
};

// The tool has run and its output is being written to a slow store when the caller cancels the
// turn: the write goes on, so the thread keeps the call's result too, and the next turn's model
// request answers the call with it rather than as interrupted.
TEST(ToolExecutionTest, ATurnCutWhileTheOutputIsStoredKeepsTheCallsResult) {
  auto provider = std::make_shared<HeldWritesProvider>();
  auto manager = make_manager(provider);
  auto echo = text_tool("echo", [](JsonObject) { return lc::ToolOutput("real answer"); });
  echo->store_final_output = true;
  // The first run takes the tool call and is cut before it asks the model again, so the second
  // answer is left for the second run. That is why two requests are expected in total.
  auto invoker = std::make_shared<ti::ScriptedLMInvoker>(std::vector<ti::ScriptedResponse>{
      ti::ScriptedResponse::calls({{"c1", "echo", {}}}), ti::ScriptedResponse::answer("fine")});
  LangGraphReactAgentOptions options;
  options.name = "storing";
  options.model = invoker;
  options.tools = {echo};
  options.tool_output_manager = manager;
  // Carries the thread's messages from the cut run to the next one; without it the second request
  // would have no earlier call to answer.
  options.checkpointer = std::make_shared<lg::InMemorySaver>();
  auto agent = BaseLangGraphAgent::create<LangGraphReactAgent>(std::move(options));
  const JsonObject thread{{"configurable", JsonObject{{"thread_id", "t"}}}};
  host::run_blocking([&]() -> host::Task<void> {
    auto run = host::create_task(agent->arun("go", thread));
    // The wait blocks its thread, so it is sent to a worker. On the loop's thread it would stall
    // the very run whose write it is waiting for.
    const bool writing = co_await host::to_thread([&provider] { return provider->writing.wait_for(1); });
    EXPECT_TRUE(writing);
    run.cancel();
    // The run must still end as cancelled although the call's result is kept: the storage handler
    // swallows the cancellation for the call, the result is folded, and _execute_tool_calls passes
    // the update on together with the interruption in NodeCutShort.
    try {
      (void)co_await run.result();
      ADD_FAILURE() << "the run was not cut";
    } catch (const host::CancelledError&) {
    }
  }());
  // Opened after the run has ended, which shows that the cut did not wait for the write. The wait
  // on "written" then makes sure the store is filled before it is queried.
  provider->writing.open();
  EXPECT_TRUE(provider->written.wait_for(1));
  EXPECT_TRUE(manager->has_outputs(std::string("t")));

  EXPECT_EQ(host::run_blocking(agent->arun("again", thread)).at("output"), "fine");
  const auto requests = invoker->calls();
  ASSERT_EQ(requests.size(), 2u);
  // Gathers the tool results of the whole second request, so a missing answer or an extra one for
  // the same call would both break the comparison.
  std::vector<std::string> results;
  for (const auto& message : requests[1].messages)
    for (const auto& result : message.tool_results()) results.push_back(host::py_str(result.output));
  EXPECT_EQ(results, std::vector<std::string>{"real answer"});
}

// A run cut while two tools run, then cancelled again (a cancel request, then a server's stop) just
// as the first call's task ends and the second still winds down: the tools node leaves only once
// that second task has let go of the node's tool map and artifacts and the run's state and
// configuration, and the run still ends cancelled. The thread's next run is answered.
TEST(ToolExecutionTest, ASecondCancellationWaitsForTheToolsStillWindingDown) {
  // An empty handle for now, filled once the run is created. The first tool needs it to cancel the
  // very run it belongs to, so the tools share it by pointer.
  auto run = std::make_shared<host::TaskHandle<Json>>();
  auto first_started = std::make_shared<host::AsyncEvent>();
  auto winding_started = std::make_shared<host::AsyncEvent>();
  auto winding_cancelled = std::make_shared<host::AsyncEvent>();
  auto wound_down = std::make_shared<host::AsyncEvent>();
  // Nothing sets this event, so a wait on it ends through cancellation alone.
  auto never = std::make_shared<host::AsyncEvent>();
  // Swallows the first cancellation, then waits until the other tool has received it too. Only
  // then does it cancel the run again, so the second cancellation falls into the other tool's
  // winding down.
  auto first = async_tool("first", [=](JsonObject, const lc::RunnableConfig&) -> host::Task<lc::ToolOutput> {
    first_started->set();
    try {
      co_await never->wait();
    } catch (const host::CancelledError&) {
    }
    co_await winding_cancelled->wait();
    // The second cancellation comes in as this task ends.
    run->cancel();
    co_return lc::ToolOutput("first cut");
  });
  auto winding = async_tool("winding", [=](JsonObject, const lc::RunnableConfig&) -> host::Task<lc::ToolOutput> {
    winding_started->set();
    try {
      co_await never->wait();
    } catch (const host::CancelledError&) {
      winding_cancelled->set();
    }
    // Winding down takes 50 ms, whatever cancels it meanwhile.
    const double until = host::monotonic_seconds() + 0.05;
    // The deadline is fixed before the loop, and an interrupted sleep is resumed for the time
    // left: a cancellation after 10 ms leads to another sleep of about 40 ms. The total stays near
    // 50 ms however often the task is cancelled.
    for (double now = host::monotonic_seconds(); now < until; now = host::monotonic_seconds()) {
      try {
        co_await host::sleep(until - now);
      } catch (const host::CancelledError&) {
      }
    }
    // Set as the last step before the result, so seeing it set means that the winding down is
    // over.
    wound_down->set();
    co_return lc::ToolOutput("wound down");
  });
  // Its output is stored: what it does as it ends reads the run's state.
  winding->store_final_output = true;
  auto invoker = std::make_shared<ti::ScriptedLMInvoker>(std::vector<ti::ScriptedResponse>{
      ti::ScriptedResponse::calls({{"c1", "first", {}}, {"c2", "winding", {}}}),
      ti::ScriptedResponse::answer("next answer")});
  LangGraphReactAgentOptions options;
  options.name = "winding";
  options.model = invoker;
  options.tools = {first, winding};
  options.tool_output_manager = make_manager();
  options.checkpointer = std::make_shared<lg::InMemorySaver>();
  auto agent = BaseLangGraphAgent::create<LangGraphReactAgent>(std::move(options));
  const JsonObject thread{{"configurable", JsonObject{{"thread_id", "t"}}}};
  host::run_blocking([&]() -> host::Task<void> {
    *run = host::create_task(agent->arun("go", thread));
    // Both tools must be inside their waits before the cut. If "winding" were cancelled before it
    // started, it would not set winding_cancelled, and "first" would wait for that event without
    // end.
    co_await first_started->wait();
    co_await winding_started->wait();
    run->cancel();
    bool cancelled = false;
    try {
      (void)co_await run->result();
    } catch (const host::CancelledError&) {
      cancelled = true;
    }
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(wound_down->is_set()) << "the run ended while a tool was still winding down";
    // Returns at once when the check above holds. When it fails, this lets the tool finish before
    // the next run starts.
    co_await wound_down->wait();
    const Json next = co_await agent->arun("again", thread);
    EXPECT_EQ(next.at("output"), "next answer");
  }());
}

// An empty configuration names no thread, so one is generated. The unfiltered has_outputs() shows
// that something was stored, and the query for "t" shows that it was not filed under the thread id
// the other tests use.
TEST(ToolExecutionTest, WithoutARunConfigurationTheOutputIsFiledUnderAFreshThread) {
  auto manager = make_manager();
  auto echo = text_tool("echo", [](JsonObject) { return lc::ToolOutput("x"); });
  echo->store_final_output = true;
  auto agent = make_scripted_agent({}, {echo}, manager).agent;
  const auto state = tool_state(manager);
  ReactLogCapture logs;
  const auto update =
      host::run_blocking(agent->_execute_tool_calls(answer_calling({call("echo", {}, "c1")}), state, lc::RunnableConfig{}));
  EXPECT_EQ(contents(update), std::vector<std::string>{"x"});
  // Stored, under a thread id made for the store that no later call reads.
  EXPECT_TRUE(manager->has_outputs());
  EXPECT_FALSE(manager->has_outputs(std::string("t")));
  // Both log lines end in the generated id, which the test cannot know, so the text before it is
  // what gets matched.
  EXPECT_TRUE(logs.contains(host::LogLevel::WARNING, "Agent 'tester': No config provided, generated new thread_id: "));
  EXPECT_TRUE(logs.contains(host::LogLevel::DEBUG, "Auto-stored output for tool 'echo' with call_id: c1 in thread: "));
}

// A streaming tool that records the arguments it was given and what it streams.
class StreamingProbe : public lc::BaseTool {
 public:
  StreamingProbe() : BaseTool("probe", "Streams.", open_schema()) {}
  bool has_arun_streaming() const noexcept override { return true; }
  // Takes the arguments alone, so the run configuration arrives among them under "config", as the
  // streaming test checks.
  host::AsyncGenerator<Json> arun_streaming(JsonObject kwargs) override {
    received = kwargs;
    // The generator reads fail through the captured this while it runs, so the probe must outlive
    // the stream. Of its chunks, the text is skipped because it is not a map, "partial" becomes
    // the provisional output, and the last chunk's tool_info output of 42 takes precedence over
    // its content "x".
    return host::make_generator<Json>([this](host::Yield<Json> yield) -> host::Task<> {
      co_await yield(Json("text is skipped"));
      co_await yield(host::parse_json(R"({"content": "partial"})"));
      // Breaks after a usable chunk has been sent, so the test also shows that partial output is
      // dropped in favour of the error text.
      if (fail) throw host::RuntimeError("stream broke");
      co_await yield(host::parse_json(R"({"content": "x", "tool_info": {"output": 42}})"));
    });
  }
  JsonObject received;
  bool fail = false;
};

// A streaming tool that takes the run configuration whole and streams what it found in it.
class ConfiguredStreamingProbe : public lc::BaseTool {
 public:
  ConfiguredStreamingProbe() : BaseTool("configured", "Streams.", open_schema()) {}
  bool has_arun_streaming() const noexcept override { return true; }
  host::AsyncGenerator<Json> arun_streaming(JsonObject kwargs, lc::RunnableConfig config) override {
    received = kwargs;
    // The lookup gives a pointer to the stored shared pointer, or null if the key is absent.
    // Absence leaves found_manager null, which the test's comparison then reports.
    const auto* manager = config.objects.get_if<ToolOutputManagerPtr>(TOOL_OUTPUT_MANAGER_KEY);
    found_manager = manager ? *manager : nullptr;
    return host::make_generator<Json>([](host::Yield<Json> yield) -> host::Task<> {
      co_await yield(host::parse_json(R"({"content": "done"})"));
    });
  }
  JsonObject received;
  ToolOutputManagerPtr found_manager;
};

// The run configuration reaches a streaming tool as it is, with the tool-output manager in it.
TEST(ToolExecutionTest, StreamingToolsGetTheirRunConfiguration) {
  auto manager = make_manager();
  auto probe = std::make_shared<ConfiguredStreamingProbe>();
  auto scripted = make_scripted_agent({ti::ScriptedResponse::calls({{"c1", "configured", {{"input", "x"}}}}),
                                       ti::ScriptedResponse::answer("done")},
                                      {probe}, manager);
  JsonObject kwargs{{"configurable", JsonObject{{"thread_id", "conv-c"}}}};
  host::run_blocking(scripted.agent->arun("go", kwargs));
  // An exact comparison: with the two-argument form the configuration travels separately and no
  // "config" key is added to the arguments.
  EXPECT_EQ(probe->received, (JsonObject{{"input", "x"}}));
  EXPECT_EQ(probe->found_manager, manager);
}

TEST(ToolExecutionTest, StreamingToolsGetResolvedArgumentsAndTheirLastOutput) {
  auto manager = make_manager();
  // Stored under the thread id that the run uses below; with another one the reference to "prior"
  // would not resolve.
  manager->store_output(tom::StoreOutputParams{"prior", "fetch", Json("stored value"), {}, "conv-s"});
  auto probe = std::make_shared<StreamingProbe>();
  auto scripted = make_scripted_agent({ti::ScriptedResponse::calls({{"c1", "probe", {{"input", "$tool_output.prior"}}}}),
                                       ti::ScriptedResponse::answer("done")},
                                      {probe}, manager);
  JsonObject kwargs{{"configurable", JsonObject{{"thread_id", "conv-s"}}}};
  const Json result = host::run_blocking(scripted.agent->arun("go", kwargs));
  EXPECT_EQ(probe->received.at("input"), "stored value");
  EXPECT_TRUE(probe->received.contains("config"));
  // The number 42 from the last chunk reaches the message as text.
  EXPECT_EQ(result.at("full_final_state").at("messages").at(2).at("content"), "42");

  // The agent is reused for the failing run. Its two scripted answers are spent, so a new call and
  // a new final answer are added first.
  probe->fail = true;
  scripted.invoker->script().add(ti::ScriptedResponse::calls({{"c2", "probe", {}}}));
  scripted.invoker->script().add(ti::ScriptedResponse::answer("done"));
  ReactLogCapture logs;
  const Json failed = host::run_blocking(scripted.agent->arun("again", kwargs));
  const auto& messages = failed.at("full_final_state").at("messages").as_array();
  // Counted from the end: the final answer is last and the tool's message stands just before it,
  // whether or not earlier messages of the thread are present. The text is the streaming method's
  // own, because it catches the failure itself and returns it as an ordinary output.
  EXPECT_EQ(messages.at(messages.size() - 2).at("content"),
            "Error during streaming execution of tool 'probe': stream broke");
  EXPECT_TRUE(logs.contains(host::LogLevel::ERROR, "Tool streaming error: "));
}

// A tool that offers references for its outputs.
class CitingTool : public lc::BaseTool {
 public:
  // Saving the output history is switched on because references are not collected without it, as
  // the last check of the test below shows.
  CitingTool() : BaseTool("cite", "Cites.", open_schema()) { save_output_history = true; }
  bool has_format_agent_reference() const noexcept override { return true; }
  // The mode picks the outcome: 0 gives two chunks, the first holding the output's text, which
  // must therefore be a string; 1 gives an empty value; 2 to 4 throw a TypeError, a RuntimeError
  // and a plain int.
  std::any _format_agent_reference(const lc::ToolOutput& output) override {
    if (mode == 1) return std::any();
    if (mode == 2) throw host::TypeError("bad signature");
    if (mode == 3) throw host::RuntimeError("boom");
    if (mode == 4) throw 42;  // a user's tool may throw anything
    return std::vector<tavren_core::Chunk>{tavren_core::Chunk(std::string(output.value().as_string()), JsonObject{{"source", "a"}}),
                                           tavren_core::Chunk(std::string("second"), JsonObject{})};
  }
  int mode = 0;

 protected:
  lc::ToolOutput _run(JsonObject, const lc::ToolRunContext&) override { return lc::ToolOutput("cited text"); }
};

TEST(ToolExecutionTest, ReferencesAreCollectedFromTools) {
  auto citing = std::make_shared<CitingTool>();
  auto scripted = make_scripted_agent({ti::ScriptedResponse::calls({{"c1", "cite", {}}}), ti::ScriptedResponse::answer("ok")},
                                      {citing});
  const Json result = host::run_blocking(scripted.agent->arun("cite", JsonObject{}));
  const auto& references = result.at("full_final_state").at("references").as_array();
  ASSERT_EQ(references.size(), 2u);
  // The state holds references as JSON, so the entry is turned back into a chunk before its
  // content is compared.
  EXPECT_EQ(tavren_core::Chunk::from_json(references[0]).content, tavren_core::ChunkContent(std::string("cited text")));

  ReactLogCapture logs;
  citing->mode = 1;
  EXPECT_TRUE(scripted.agent->_extract_references_from_tool(*citing, lc::ToolOutput("x")).empty());
  citing->mode = 2;
  EXPECT_TRUE(scripted.agent->_extract_references_from_tool(*citing, lc::ToolOutput("x")).empty());
  // One warning for the empty value and one for the TypeError. The two modes that follow are
  // logged as errors instead, and none of the four lets an exception out to the caller.
  EXPECT_EQ(logs.at(host::LogLevel::WARNING).size(), 2u);
  for (int mode : {3, 4}) {
    citing->mode = mode;
    EXPECT_TRUE(scripted.agent->_extract_references_from_tool(*citing, lc::ToolOutput("x")).empty());
  }
  const auto errors = logs.at(host::LogLevel::ERROR);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].ends_with(": boom")) << errors[0];
  // A thrown int carries no message, so a fixed text takes its place.
  EXPECT_TRUE(errors[1].ends_with(": unknown error")) << errors[1];
  // Back in the mode that yields two chunks, so the empty result can come from the switched-off
  // history alone.
  citing->save_output_history = false;
  citing->mode = 0;
  EXPECT_TRUE(scripted.agent->_extract_references_from_tool(*citing, lc::ToolOutput("x")).empty());
}

TEST(ToolExecutionTest, StorableData) {
  struct Case {
    const char* name;
    lc::ToolOutput output;
    Json expected;
  };
  lg::Command with_result;
  with_result.update = host::parse_json_object(R"({"result": "r", "artifacts": []})");
  lg::Command without_result;
  without_result.update = host::parse_json_object(R"({"artifacts": []})");
  // The presence of "result" decides, not its value: a null result is stored as null, while a map
  // without the key is stored whole. A command follows the same rule on its update map. A list is
  // stored as its text form, "[1, 2]", and not as an array.
  const std::vector<Case> cases = {
      {"text", lc::ToolOutput("t"), Json("t")},
      {"map with result", lc::ToolOutput(host::parse_json(R"({"result": 42, "x": 1})")), Json(42)},
      {"map with null result", lc::ToolOutput(host::parse_json(R"({"result": null})")), Json()},
      {"map without result", lc::ToolOutput(host::parse_json(R"({"x": 1})")), host::parse_json(R"({"x": 1})")},
      {"list", lc::ToolOutput(host::parse_json("[1, 2]")), Json("[1, 2]")},
      {"command with result", lc::ToolOutput::of_object(with_result, Json(with_result.to_json())), Json("r")},
      {"command without result", lc::ToolOutput::of_object(without_result, Json(without_result.to_json())),
       host::parse_json(R"({"artifacts": []})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LangGraphReactAgent::_extract_storable_data(c.output), c.expected);
  }
}

}  // namespace
