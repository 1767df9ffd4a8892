// The Google ADK executor over an ADK agent with a scripted model, and over an agent whose status
// chunks are scripted: what reaches the agent, how chunks become task events, the authorisation
// request as the final status, and one task end to end through to_a2a on loopback.
#include "tavren_agents/agent/google_adk_agent.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"
// (the agent headers first: they name the SDK as a2a:: inside tavren_agents)
#include "tavren_agents/a2a/server/google_adk_executor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <map>
#include <mutex>

#include "host/errors.hpp"
#include "host/sync.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/testing/async_test.hpp"
#include "platform/a2a/application.hpp"
#include "platform/a2a/client.hpp"
#include "platform/a2a/request_handler.hpp"
#include "platform/a2a/task_store.hpp"
#include "tavren_agents/a2a/server/testing/scripted_stream.hpp"
#include "tavren_agents/agent/google_adk_agent_test_support.hpp"
#include "tavren_agents/agent/langgraph_react_agent_test_support.hpp"
#include "tavren_agents/agent/served_agent_test_support.hpp"
#include "tavren_agents/utils/a2a_connector.hpp"

namespace tavren_agents::a2a::server {
namespace {

namespace ti = tavren_inference;
using testing::describe;
using testing::drain;
using testing::request;

// An ADK agent whose A2A stream yields fixed records and records what it was called with.
class ScriptedChunksAgent : public agent::GoogleADKAgent {
 public:
  using agent::GoogleADKAgent::GoogleADKAgent;
  // Yielded in this order on each call; filled by chunks_agent before the agent is used.
  std::vector<host::JsonObject> records;
  // The arguments of the latest call, compared with the expected configurable ids.
  host::JsonObject seen_kwargs;

  host::AsyncGenerator<host::JsonObject> arun_a2a_stream(std::string, host::JsonObject kwargs) override {
    // Stored by the plain function, not by the generator, so it is set even before the stream is
    // first read.
    seen_kwargs = kwargs;
    // The generator reads records through this, so the agent has to outlive the stream; the
    // executor's shared pointer sees to that.
    return host::make_generator<host::JsonObject>([this](host::Yield<host::JsonObject> yield) -> host::Task<> {
      for (const auto& record : records) {
        // Yielding moves the record away, so a copy goes out and the script stays whole.
        host::JsonObject copy = record;
        co_await yield(std::move(copy));
      }
    });
  }
};

// Sends one message for task t1 in context c1 and returns the queued events as text lines. The
// queue belongs to the call, so the lines of one run never mix with those of another.
std::vector<std::string> run_task(GoogleADKExecutor& executor) {
  return describe(net::testing::run([&]() -> host::Task<std::vector<::a2a::Event>> {
    ::a2a::EventQueue queue;
    ::a2a::RequestContext context = request("What is 2 + 3?", "t1", "c1");
    co_await executor.execute(context, queue);
    // Drained only after execute has returned, when the run has queued its events.
    co_return drain(queue);
  }));
}

// Builds an agent that never asks its model, because the overridden stream answers in its place;
// the options only have to satisfy the base class.
std::shared_ptr<ScriptedChunksAgent> chunks_agent(std::vector<host::JsonObject> records) {
  agent::GoogleADKAgentOptions options;
  options.name = "chunks";
  options.model = "scripted-adk";
  auto out = std::make_shared<ScriptedChunksAgent>(std::move(options));
  out->records = std::move(records);
  return out;
}

// Lets the tests write chunks as JSON text, in the shape in which the agent's stream delivers
// them.
host::JsonObject record(std::string_view text) { return host::parse_json_object(text); }

// Covers both sides of the constructor's check: another kind of agent is refused with a message
// naming its class, while a subclass of GoogleADKAgent is accepted.
TEST(GoogleADKExecutor, AcceptsOnlyGoogleADKAgents) {
  agent::testing::ScriptedADK adk;
  auto graph = agent::testing::make_scripted_agent({});
  try {
    GoogleADKExecutor executor(graph.agent);
    // Reached only if the constructor did not throw.
    ADD_FAILURE() << "served a graph agent";
  } catch (const host::TypeError& e) {
    EXPECT_STREQ(e.what(), "Expected agent to be GoogleADKAgent, got LangGraphReactAgent");
  }
  auto subclass = chunks_agent({});
  GoogleADKExecutor executor(subclass);
  // Compares pointers: the executor keeps the very agent it was given, not a copy.
  EXPECT_EQ(executor.agent, subclass);
}

// Feeds scripted chunks through execute and compares the complete list of events, so an extra or
// missing event fails a case just as a wrong one does.
TEST(GoogleADKExecutor, StatusChunksBecomeTaskEventsAndAuthorisationEndsTheTask) {
  agent::testing::ScriptedADK adk;
  // One script of chunks, the event lines it must lead to, and a label that names the case on
  // failure.
  struct Case {
    std::string label;
    std::vector<host::JsonObject> records;
    std::vector<std::string> lines;
  };
  // These two lines come before the agent's first chunk in each case, so the cases list only what
  // follows them.
  const std::vector<std::string> start{"status submitted", "status working"};
  auto with_start = [&](std::vector<std::string> rest) {
    std::vector<std::string> all = start;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  // The cases cover the branches of _process_stream. In the first, the loop returns at
  // auth_required, so the completed record after it leaves no line. Content that is the plain
  // string "text" is no object, so both message and address fall back to their defaults. A
  // completed chunk with "5" gives two lines, the artifact and then the final status. A failed
  // chunk ends the task without an exception, so run_task still returns its lines.
  std::vector<Case> cases{
      {"auth request",
       {record(R"({"status":"working","content":"Processing with tools: login"})"),
        record(R"({"status":"auth_required","content":{"message":"Authentication required to proceed.","auth_url":"https://login.test/a"}})"),
        record(R"({"status":"completed","content":"never read"})")},
       with_start({"status working N Processing with tools: login",
                   "status auth-required FINAL Authentication required to proceed. Visit https://login.test/a"})},
      {"auth content not a map",
       {record(R"({"status":"auth_required","content":"text"})")},
       with_start({"status auth-required FINAL Authorization is required. Visit " + std::string(agent::DEFAULT_AUTH_URL)})},
      {"auth without a url",
       {record(R"({"status":"auth_required","content":{"message":"Log in."}})")},
       with_start({"status auth-required FINAL Log in. Visit " + std::string(agent::DEFAULT_AUTH_URL)})},
      {"answer",
       {record(R"({"status":"working","content":"thinking"})"), record(R"({"status":"completed","content":"5"})")},
       with_start({"status working N thinking", "artifact final_response append=F last=T text=5",
                   "status completed FINAL Task completed successfully."})},
      {"failure", {record(R"({"status":"failed","content":"Error in A2A streaming: boom"})")},
       with_start({"status failed FINAL Error in A2A streaming: boom"})},
  };
  for (auto& c : cases) {
    // A new agent and executor for each case, because they all use the task id t1 and must not
    // find each other's state.
    auto agent = chunks_agent(c.records);
    GoogleADKExecutor executor(agent);
    EXPECT_EQ(run_task(executor), c.lines) << c.label;
    // The task id travels as thread_id, which is what names the session; the context id goes
    // beside it.
    EXPECT_EQ(host::to_json_text(agent->seen_kwargs), R"({"configurable":{"thread_id":"t1","context_id":"c1"}})");
    // The base's table of running tasks has to be empty after failed and waiting runs too, not
    // just after completed ones.
    EXPECT_TRUE(executor._active_tasks.empty());
  }
  // Records of another shape go to the dispatch as they are.
  EXPECT_EQ(GoogleADKExecutor::_to_stream_event(record(R"({"status":"Auth-Required"})")),
            std::optional<types::A2AEvent>(record(R"({"status":"Auth-Required"})")));
  // No event at all, which _process_stream answers by reading the next record.
  EXPECT_FALSE(GoogleADKExecutor::_to_stream_event(record(R"({"status":"canceled","content":"x"})")));
}

// Uses the real agent stream with only the model scripted: the model asks for add_numbers, the
// tool runs, and the model then answers.
TEST(GoogleADKExecutor, ScriptedModelRunsTheToolLoopOfOneTask) {
  agent::testing::ScriptedADK adk(agent::testing::add_script());
  auto agent = adk.make_agent();
  GoogleADKExecutor executor(agent);
  auto lines = run_task(executor);
  // Stops the test here if nothing was sent, since the lines below index into the list and call
  // back().
  ASSERT_FALSE(lines.empty());
  // Index 2 is the first line after "status submitted" and "status working".
  EXPECT_EQ(lines[2], "status working N Processing with tools: add_numbers");
  EXPECT_EQ(lines.back(), "status completed FINAL Task completed successfully.");
  // Searched for by content, so the test does not depend on how many progress lines come before
  // the artifact.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "artifact final_response append=F last=T text=The sum is 5."),
            lines.end());
  // The task is over: its session, named after it, is gone with it.
  EXPECT_EQ(agent->session_service->session_count(), 0u);
}

// Sessions are named after their task: a server serving many tasks must not keep one per task,
// while a task waiting for the caller keeps its own until it is answered or cancelled.
TEST(GoogleADKExecutor, SessionsLastAsLongAsTheirTasks) {
  // Declared before the agent and used until the end, as its invoker holds the script that the
  // model calls consume.
  agent::testing::ScriptedADK adk;
  // The tool itself returns null. The authorisation request comes from the model calling it by
  // this name, which the agent's stream reports as auth_required.
  auto credential = std::make_shared<::google_adk::FunctionTool>(::google_adk::Function{
      "adk_request_credential", "Asks for a credential.", std::nullopt,
      [](host::JsonObject) -> host::Task<host::Json> { co_return host::Json(nullptr); }});
  // In ADK a long-running tool is one whose real result arrives after the call has returned, which
  // is the case for a credential the caller still has to supply.
  credential->is_long_running = true;
  auto agent = adk.make_agent({agent::testing::add_function(), credential});
  GoogleADKExecutor executor(agent);
  // Asks the session service anew on each call, so it can be checked between steps.
  const auto sessions = [&] { return agent->session_service->session_count(); };
  // Like run_task but with a task id of the test's choosing. The context id stays c1 throughout,
  // so only the task id can tell the sessions apart.
  const auto run = [&](std::string task_id) {
    return describe(net::testing::run([&]() -> host::Task<std::vector<::a2a::Event>> {
      ::a2a::EventQueue queue;
      ::a2a::RequestContext context = request("What is 2 + 3?", task_id, "c1");
      co_await executor.execute(context, queue);
      co_return drain(queue);
    }));
  };
  // Calls the executor directly, with no request handler to look the task up, so the stored task
  // is built by hand in the state that a waiting task would have.
  const auto cancel = [&](std::string task_id) {
    net::testing::run([&]() -> host::Task<void> {
      ::a2a::EventQueue queue;
      ::a2a::RequestContext context = request("", task_id, "c1");
      ::a2a::Task current;
      current.id = task_id;
      current.context_id = "c1";
      current.status.state = ::a2a::TaskState::auth_required;
      context.current_task = std::move(current);
      co_await executor.cancel(context, queue);
    });
  };
  // Kept as a constant and copied into the script each time a task has to end up waiting.
  const auto auth_request = ti::ScriptedResponse::calls(
      {{"cred_1", "adk_request_credential", host::parse_json_object(R"({"auth_config":{}})")}});

  // Completed and failed tasks, many of them: the count stays flat.
  for (int i = 0; i < 20; ++i) {
    // The steps are added again in each round, because the runs before have used up theirs.
    for (auto& step : agent::testing::add_script()) adk.invoker->script().add(std::move(step));
    EXPECT_EQ(run("done-" + std::to_string(i)).back(), "status completed FINAL Task completed successfully.");
    // Makes the next model call throw, so that the failing path has to release the session as
    // well.
    adk.invoker->script().add(ti::ScriptedResponse::failure(host::RuntimeError("model down")));
    EXPECT_NE(run("failed-" + std::to_string(i)).back().find("status failed FINAL"), std::string::npos);
    // An assertion that ends the test, so the first round that leaves a session is the one
    // reported.
    ASSERT_EQ(sessions(), 0u) << "after round " << i;
  }

  // A task asking for authorisation keeps its session for the answer, and loses it once the
  // answer's run completes it.
  adk.invoker->script().add(auth_request);
  // After this run the task has no message in progress, and awaiting_caller alone keeps its entry.
  EXPECT_NE(run("auth").back().find("status auth-required FINAL"), std::string::npos);
  // The last argument is the session id, which equals the task id.
  EXPECT_TRUE(agent->session_service->get_session("tavren_agents_app", "default_user", "auth"));
  adk.invoker->script().add(ti::ScriptedResponse::answer("Logged in."));
  // The same task id again: execute clears the waiting flag, the run completes without setting it,
  // and the release at the end goes through.
  EXPECT_EQ(run("auth").back(), "status completed FINAL Task completed successfully.");
  EXPECT_EQ(sessions(), 0u);

  // A waiting task that is cancelled loses it too; cancelling an unknown task touches nothing.
  adk.invoker->script().add(auth_request);
  run("waiting");
  adk.invoker->script().add(auth_request);
  // A second waiting task, to show that a cancellation removes only the session of the task it
  // names.
  run("other");
  // One session each for "waiting" and "other".
  EXPECT_EQ(sessions(), 2u);
  cancel("waiting");
  EXPECT_FALSE(agent->session_service->get_session("tavren_agents_app", "default_user", "waiting"));
  // No hold exists for this id, so cancel returns after the base's part and the count stays at 1.
  cancel("nobody");
  EXPECT_EQ(sessions(), 1u);
}

// Sends two messages through a real HTTP server and client: a sum that completes, then a request
// that ends in auth-required.
TEST(GoogleADKExecutor, ServedThroughToA2AOnLoopback) {
  agent::testing::ScriptedADK adk(agent::testing::add_script());
  auto credential = std::make_shared<::google_adk::FunctionTool>(::google_adk::Function{
      "adk_request_credential", "Asks for a credential.", std::nullopt,
      [](host::JsonObject) -> host::Task<host::Json> { co_return host::Json(nullptr); }});
  credential->is_long_running = true;
  auto served = adk.make_agent({agent::testing::add_function(), credential});
  // Added behind the sum's steps. The script is consumed in order, so the two messages below have
  // to be sent one after the other, the sum first.
  adk.invoker->script().add(ti::ScriptedResponse::calls(
      {{"cred_1", "adk_request_credential",
        host::parse_json_object(R"({"auth_config":{"exchanged_auth_credential":{"oauth2":{"auth_uri":"https://login.test/a"}}}})")}}));
  // Shared between server and test, so that the test can read the stored task and not just the
  // client's reply.
  auto store = std::make_shared<::a2a::InMemoryTaskStore>();
  // Carries the results out of the coroutine, so the expectations can run after the server has
  // stopped.
  struct Outcome {
    host::JsonObject answer;
    host::JsonObject auth;
    std::optional<::a2a::Task> auth_task;
  };
  Outcome outcome = host::run_blocking([&]() -> host::Task<Outcome> {
    net::HttpServer server(co_await boost::asio::this_coro::executor);
    // Port 0 lets the system choose a free port, which is why base_url() is read only after this
    // call.
    server.listen("127.0.0.1", 0);
    ::a2a::AgentCard card = agent::testing::served_card(server.base_url() + "/", "calculator", "Adds numbers.");
    agent::ToA2AOptions options;
    options.task_store = store;
    server.add_routes(served->to_a2a(card, options).routes);
    Outcome out;
    host::JsonObject none;
    out.answer = co_await utils::A2AConnector::asend_to_agent(card, host::Json("What is 2 + 3?"), none);
    // A separate object for the second message, so nothing can pass from the first one to it by
    // this argument.
    host::JsonObject none_again;
    out.auth = co_await utils::A2AConnector::asend_to_agent(card, host::Json("Open my mail"), none_again);
    // The client sent no task id of its own here, so the one in its reply is used to find the
    // task.
    out.auth_task = co_await store->get(std::string(out.auth.at("task_id").as_string()));
    co_await server.stop();
    co_return out;
  }());
  EXPECT_EQ(outcome.answer.at("status"), host::Json("success"));
  EXPECT_EQ(outcome.answer.at("task_state"), host::Json("completed"));
  EXPECT_EQ(outcome.answer.at("content"), host::Json("The sum is 5."));
  ASSERT_TRUE(outcome.auth_task);
  // Read from the store, this shows that the waiting state was saved and not merely streamed.
  EXPECT_EQ(outcome.auth_task->status.state, ::a2a::TaskState::auth_required);
  EXPECT_EQ(testing::message_text(outcome.auth_task->status.message),
            "Authentication required to proceed. Visit https://login.test/a");
}

// Holds each run that asked the caller for something, once its authorisation status is out,
// until the task's next message has reached the executor or the test lets the run go; tells when
// a given number of executes have returned. Used from the server's io threads.
class GatedADKExecutor : public GoogleADKExecutor {
 public:
  // executes is the number of execute calls the test expects; the event below fires when that many
  // have returned.
  GatedADKExecutor(std::shared_ptr<agent::BaseAgent> agent, int executes)
      : GoogleADKExecutor(std::move(agent)), executes_left_(executes) {}

  // Creates the gate if the run has not reached it yet, so both sides use the same event whichever
  // comes first.
  void let_go(const std::string& task_id) { gate(task_id)->set(); }
  // Lets the test wait for the runs themselves, which can go on after the client has its final
  // status.
  host::AsyncEvent all_executes_returned;

  host::Task<void> execute(::a2a::RequestContext& context, ::a2a::EventQueue& event_queue) override {
    // Counts in a destructor, so an execute that throws is counted too. It runs after the base's
    // execute has finished, including its release of the session, so the session count is settled
    // once the event is set.
    struct Count {
      GatedADKExecutor& self;
      ~Count() {
        const std::lock_guard lock(self.mutex_);
        if (--self.executes_left_ == 0) self.all_executes_returned.set();
      }
    } count{*this};
    co_await GoogleADKExecutor::execute(context, event_queue);
  }

  host::Task<void> _update_status(::a2a::TaskUpdater& updater, ::a2a::TaskState state, ::a2a::Message message,
                                  std::optional<StatusUpdateParams> params) override {
    // Copied out before params is moved into the base's call on the next line.
    const std::string task_id = params && params->task_id ? *params->task_id : "";
    co_await GoogleADKExecutor::_update_status(updater, state, std::move(message), std::move(params));
    // The status is already out, so the client can react while this run is still held and still
    // counted in its task's messages. That forces the overlap the test is about.
    if (state == ::a2a::TaskState::auth_required) co_await gate(task_id)->wait();
  }

  host::Task<void> _execute_agent_processing(host::Task<void> agent_processing_coro, ::a2a::TaskUpdater updater,
                                             std::string task_id, std::optional<std::string> context_id) override {
    // True from the task's second message on. For mail-0 the first message makes the count 1 and
    // opens nothing; the second makes it 2 and opens the gate.
    bool answer = false;
    {
      // The lock ends with this block because let_go takes the same mutex through gate(), and
      // std::mutex must not be locked twice by one thread.
      const std::lock_guard lock(mutex_);
      answer = ++messages_[task_id] > 1;
    }
    // By now the answer's execute has counted itself, so the hold stands at 2 messages. The asking
    // run, once released, lowers it to 1 and has to leave the session to the answer.
    if (answer) let_go(task_id);
    co_await GoogleADKExecutor::_execute_agent_processing(std::move(agent_processing_coro), std::move(updater),
                                                          std::move(task_id), std::move(context_id));
  }

 private:
  // Returns a shared pointer, so callers wait on or set the event without holding the mutex.
  std::shared_ptr<host::AsyncEvent> gate(const std::string& task_id) {
    const std::lock_guard lock(mutex_);
    auto& slot = gates_[task_id];
    if (!slot) slot = std::make_shared<host::AsyncEvent>();
    return slot;
  }

  // Guards the three members below, which the server's io threads use at the same time.
  std::mutex mutex_;
  int executes_left_;
  // One gate per task id, made on first use by either side.
  std::map<std::string, std::shared_ptr<host::AsyncEvent>> gates_;
  // Messages that have reached processing, per task id.
  std::map<std::string, int> messages_;
};

// The state of the task at the end of one streamed message.
host::Task<::a2a::TaskState> final_state_of(::a2a::A2AClient client, std::string text, std::string task_id) {
  ::a2a::MessageSendParams params;
  params.message.role = ::a2a::Role::user;
  params.message.parts.push_back(::a2a::TextPart{std::move(text), {}});
  // New for each message, while the task id is repeated so that a second message continues the
  // same task.
  params.message.message_id = host::uuid4();
  params.message.task_id = task_id;
  auto stream = client.send_message_streaming({host::Json(task_id), std::move(params)});
  ::a2a::TaskState state = ::a2a::TaskState::unknown;
  // Reads to the end of the stream and keeps the latest status; events of other kinds leave the
  // state as it was.
  while (auto response = co_await stream.next()) {
    // None of the expected results contains unknown, so an error response shows up as a mismatch.
    if (!response->is_success()) co_return ::a2a::TaskState::unknown;
    if (auto* status = std::get_if<::a2a::TaskStatusUpdateEvent>(&*response->result)) state = status->status.state;
  }
  co_return state;
}

// Returns the state that the server's reply to the cancel request reports.
host::Task<::a2a::TaskState> cancelled_state_of(::a2a::A2AClient client, std::string task_id) {
  ::a2a::TaskIdParams params;
  params.id = std::move(task_id);
  ::a2a::Task task = co_await client.cancel_task(std::move(params));
  co_return task.status.state;
}

// Tasks served on four io threads all end waiting for the caller; then half of them are answered
// and half cancelled, each while the run that asked is still winding up. Answered tasks complete
// in the conversation that asked, cancelled ones end canceled, and no session is left.
TEST(GoogleADKExecutorConcurrency, TasksWaitingForTheCallerAreAnsweredOrCancelledOnSeveralIoThreads) {
  // Even, so it splits into equal halves: tasks 0, 2, 4 and 6 are answered, 1, 3, 5 and 7
  // cancelled.
  constexpr int kTasks = 8;
  agent::testing::ScriptedADK adk;
  // Every task's first model call asks for a credential; the calls after them answer.
  adk.invoker->script().set_responder([](std::size_t index) {
    // Decided by the call's index and not by its task, because the order of the tasks is open. It
    // works because all eight first messages have had their status before an answer is sent.
    if (index < static_cast<std::size_t>(kTasks))
      return ti::ScriptedResponse::calls({{"cred_" + std::to_string(index), "adk_request_credential",
                                           host::parse_json_object(R"({"auth_config":{}})")}});
    return ti::ScriptedResponse::answer("Logged in.");
  });
  auto credential = std::make_shared<::google_adk::FunctionTool>(::google_adk::Function{
      "adk_request_credential", "Asks for a credential.", std::nullopt,
      [](host::JsonObject) -> host::Task<host::Json> { co_return host::Json(nullptr); }});
  credential->is_long_running = true;
  auto served = adk.make_agent({agent::testing::add_function(), credential});
  // Answered tasks see two executes, cancelled ones one.
  auto executor = std::make_shared<GatedADKExecutor>(served, kTasks + kTasks / 2);
  const auto task_id = [](int n) { return "mail-" + std::to_string(n); };

  std::vector<::a2a::TaskState> asked, answered, cancelled;
  host::run_blocking([&]() -> host::Task<void> {
    // Four io threads, so messages of different tasks, and two messages of one task, can really
    // run side by side.
    net::HttpServer server(co_await boost::asio::this_coro::executor, net::ServerOptions{.io_threads = 4});
    server.listen("127.0.0.1", 0);
    auto handler = std::make_shared<::a2a::DefaultRequestHandler>(executor, std::make_shared<::a2a::InMemoryTaskStore>());
    server.add_routes(::a2a::A2AApplication(agent::testing::served_card(server.base_url() + "/", "calculator", "Adds numbers."), handler).routes());
    ::a2a::A2AClient client(net::HttpClient(), server.base_url() + "/");

    std::vector<host::Task<::a2a::TaskState>> first;
    for (int n = 0; n < kTasks; ++n) first.push_back(final_state_of(client, "Open my mail", task_id(n)));
    // Completes although the asking runs are held at their gates, since their status has already
    // reached the client. The limit of 60 seconds turns a deadlock into a failed test.
    asked = co_await host::wait_for(host::gather(std::move(first)), 60.0);

    std::vector<host::Task<::a2a::TaskState>> answers, cancels;
    for (int n = 0; n < kTasks; n += 2) answers.push_back(final_state_of(client, "Here you are", task_id(n)));
    for (int n = 1; n < kTasks; n += 2) cancels.push_back(cancelled_state_of(client, task_id(n)));
    // Awaited while the cancelled tasks' runs are still held, so each cancel meets a message in
    // progress and has to leave the release to that run.
    cancelled = co_await host::wait_for(host::gather(std::move(cancels)), 60.0);
    // The cancelled tasks' runs were held until their cancellation was answered.
    for (int n = 1; n < kTasks; n += 2) executor->let_go(task_id(n));
    answered = co_await host::wait_for(host::gather(std::move(answers)), 60.0);
    // The clients can be done before the runs are. Without this wait the session count below could
    // be read too early.
    co_await host::wait_for(executor->all_executes_returned.wait(), 60.0);
    co_await server.stop();
  }());

  // All entries are expected to be equal, so the order in which the tasks finished does not
  // matter.
  EXPECT_EQ(asked, std::vector<::a2a::TaskState>(kTasks, ::a2a::TaskState::auth_required));
  EXPECT_EQ(answered, std::vector<::a2a::TaskState>(kTasks / 2, ::a2a::TaskState::completed));
  EXPECT_EQ(cancelled, std::vector<::a2a::TaskState>(kTasks / 2, ::a2a::TaskState::canceled));
  EXPECT_EQ(served->session_service->session_count(), 0u);
  // Each answer went on in the conversation whose credential request it answered.
  const auto calls = adk.invoker->calls();
  // One model call per message: 8 that asked and 4 that answered make 12. A different count would
  // make the index range below wrong.
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(kTasks + kTasks / 2));
  // Calls 8 to 11 belong to the answers.
  for (std::size_t i = kTasks; i < calls.size(); ++i) {
    bool asked_before = false;
    // Looks for the credential call in the history sent to the model. Had the session been deleted
    // between the two messages, the answer would have started a new conversation without it.
    for (const auto& message : calls[i].messages)
      for (const auto& call : message.tool_calls()) asked_before = asked_before || call.name == "adk_request_credential";
    EXPECT_TRUE(asked_before) << "answer " << i - kTasks << " runs without its conversation";
  }
}

}  // namespace
}  // namespace tavren_agents::a2a::server
