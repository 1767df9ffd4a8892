// The Langflow agent: construction and configuration merging, sessions, runs, both streams and
// their records against a fake Langflow server on loopback, the health check and the refused
// operations.
#include "tavren_agents/agent/langflow_agent.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <thread>

#include "host/errors.hpp"
#include "net/testing/async_test.hpp"
#include "tavren_agents/agent.hpp"
#include "tavren_agents/clients/langflow/testing/fake_langflow_server.hpp"
#include "tavren_agents/clients/langflow/testing/langflow_test_support.hpp"
#include "tavren_agents/utils/testing/log_capture.hpp"

namespace tavren_agents::agent {
namespace {

using clients::langflow::testing::FakeLangflowServer;
using clients::langflow::testing::FakeReply;
using host::LogLevel;
using utils::testing::LogCapture;
using clients::langflow::testing::EnvVar;
using clients::langflow::testing::error_text;
using clients::langflow::testing::with_server;

// It has to equal the name langflow_logger() uses, or the captures below would see none of the
// agent's lines.
constexpr const char* AGENT_LOGGER = "tavren_agents.agent.langflow_agent";

// The API key is passed explicitly, so tests built on this helper do not depend on
// LANGFLOW_API_KEY being set.
LangflowAgentPtr agent_at(const std::string& base_url, std::string name = "flow") {
  LangflowAgentOptions options;
  options.name = std::move(name);
  options.flow_id = "flow-1";
  options.base_url = base_url;
  options.api_key = "key";
  return std::make_shared<LangflowAgent>(std::move(options));
}

// The parameter is a Json rather than a string so that tests can also pass null, empty text or a
// number as the thread id.
host::JsonObject thread(host::Json thread_id) {
  host::JsonObject configurable;
  configurable["thread_id"] = std::move(thread_id);
  host::JsonObject kwargs;
  kwargs["configurable"] = std::move(configurable);
  return kwargs;
}

// Looks at the latest request only, so a test comparing two sessions must save the first before it
// sends again. At least one request must have arrived, since back() on an empty list is undefined.
std::string sent_session(const FakeLangflowServer& server) {
  host::JsonObject body = host::parse_json_object(server.requests.back().body);
  return body.contains("session_id") ? std::string(body.at("session_id").as_string()) : std::string("(none)");
}

// ---- construction

TEST(LangflowAgentConstruction, MinimalWithTheKeyFromTheEnvironment) {
  EnvVar key("LANGFLOW_API_KEY", "env-key");
  LangflowAgentOptions options;
  options.name = "minimal";
  options.flow_id = "f1";
  // The capture has to exist before the agent does, because the line checked below is logged
  // during construction.
  LogCapture logs(AGENT_LOGGER);
  LangflowAgent agent(std::move(options));
  EXPECT_EQ(agent.class_name(), "LangflowAgent");
  EXPECT_EQ(agent.instruction, "");
  EXPECT_EQ(agent.description, "");
  EXPECT_FALSE(agent.lm_invoker);
  EXPECT_TRUE(agent.tools.empty());
  EXPECT_EQ(agent.langflow_config->flow_id, "f1");
  EXPECT_FALSE(agent.langflow_config->base_url.has_value());
  // The key found in the environment reaches the client only; the record keeps showing that none
  // was configured.
  EXPECT_FALSE(agent.langflow_config->api_key.has_value());
  // Both are shared pointers, so equality means the base class and this class hold one and the
  // same record, not two equal ones.
  EXPECT_EQ(agent.config, agent.langflow_config);
  EXPECT_EQ(agent.api_client->api_key, "env-key");
  // The expected address comes from the client's own resolution instead of a literal, so the check
  // follows whatever default the client uses.
  EXPECT_EQ(agent.api_client->base_url,
            clients::langflow::LangflowApiClient::_resolve_base_url(clients::langflow::DEFAULT_LANGFLOW_BASE_URL()));
  EXPECT_EQ(logs.at(LogLevel::INFO), (std::vector<std::string>{"Initialized LangflowAgent 'minimal' for flow f1"}));

  // A variable that is set but empty counts as no key at all, and construction fails.
  EnvVar no_key("LANGFLOW_API_KEY", "");
  LangflowAgentOptions again;
  again.name = "minimal";
  again.flow_id = "f1";
  EXPECT_EQ(error_text<host::ValueError>([&] { LangflowAgent failing(std::move(again)); }),
            "LANGFLOW_API_KEY not found. Please provide via config or environment variable.");
}

TEST(LangflowAgentConstruction, ConfigurationMerge) {
  // A map: the argument names the flow, the map fills what the arguments leave out, extra keys stay.
  host::JsonObject map = host::parse_json_object(
      R"({"flow_id":"map-flow","base_url":"http://map:1","api_key":"map-key","team":"blue"})");
  LangflowAgentOptions from_map;
  from_map.name = "a";
  from_map.flow_id = "arg-flow";
  from_map.config = map;
  LangflowAgent merged(std::move(from_map));
  EXPECT_EQ(merged.langflow_config->flow_id, "arg-flow");
  EXPECT_EQ(merged.langflow_config->base_url, "http://map:1");
  EXPECT_EQ(merged.api_client->api_key, "map-key");
  EXPECT_EQ(merged.langflow_config->extra.at("team"), host::Json("blue"));
  // The caller's map still names its own flow, which shows that the merge worked on a copy.
  EXPECT_EQ(map.at("flow_id"), host::Json("map-flow"));

  // The "flow_id" inside the map does not stand in for the argument: the map names "map-flow", yet
  // building the new record is refused.
  LangflowAgentOptions no_flow;
  no_flow.name = "a";
  no_flow.config = map;
  EXPECT_THROW(LangflowAgent failing(std::move(no_flow)), host::ValidationError);

  // A record: the caller's own object, the non-empty arguments written into it.
  auto record = std::make_shared<LangflowAgentConfig>("rec-flow");
  record->base_url = "http://rec:1";
  record->api_key = "rec-key";
  LangflowAgentOptions with_record;
  with_record.name = "a";
  with_record.flow_id = "arg-flow";
  with_record.base_url = "http://arg:1";
  with_record.api_key = "arg-key";
  with_record.config = record;
  LangflowAgent shared(std::move(with_record));
  // Pointer equality again: the agent adopted the caller's object, so the overwritten flow id is
  // visible through record as well.
  EXPECT_EQ(shared.langflow_config, record);
  EXPECT_EQ(shared.config, record);
  EXPECT_EQ(record->flow_id, "arg-flow");
  EXPECT_EQ(shared.api_client->base_url, "http://arg:1");
  EXPECT_EQ(shared.api_client->api_key, "arg-key");

  // An empty flow id is not written into the record, which still holds "arg-flow" from the agent
  // before. The two views then differ: the agent's flow_id is "" as given, while the client runs
  // "arg-flow".
  LangflowAgentOptions empty_flow;
  empty_flow.name = "a";
  empty_flow.flow_id = "";
  empty_flow.config = record;
  LogCapture logs(AGENT_LOGGER);
  LangflowAgent keeps(std::move(empty_flow));
  EXPECT_EQ(keeps.flow_id, "");
  EXPECT_EQ(keeps.api_client->flow_id, "arg-flow");
  // The log line prints the constructor's argument, not the record's flow, so nothing follows "for
  // flow ".
  EXPECT_TRUE(logs.contains(LogLevel::INFO, "Initialized LangflowAgent 'a' for flow "));

  // Anything else is disregarded.
  LangflowAgentOptions other;
  other.name = "a";
  other.flow_id = "f";
  other.api_key = "k";
  other.config = host::Json(5);
  LangflowAgent disregarded(std::move(other));
  EXPECT_EQ(disregarded.langflow_config->flow_id, "f");
  EXPECT_FALSE(disregarded.langflow_config->base_url.has_value());
}

TEST(LangflowAgentConstruction, KeywordsItSetsItselfCollide) {
  for (const char* key : {"instruction", "model", "tools", "lm_invoker"}) {
    // The options are built afresh in each pass because the constructor call moves them away.
    LangflowAgentOptions options;
    options.name = "a";
    options.flow_id = "f";
    options.api_key = "k";
    options.kwargs[key] = "x";
    // The message must name the offending keyword; error_text yields the exception's text, and
    // find() returning npos would mean the name is missing.
    EXPECT_NE(error_text<host::TypeError>([&] { LangflowAgent failing(std::move(options)); }).find(key),
              std::string::npos)
        << key;
  }
  LangflowAgentOptions options;
  options.name = "a";
  options.flow_id = "f";
  options.api_key = "k";
  // Tool configurations are kept on the agent although a flow does not use them, while the
  // unrelated keyword is accepted without an error.
  options.tool_configs["calc"] = host::JsonObject{{"precision", 2}};
  options.kwargs["unrelated"] = 1;
  LangflowAgent agent(std::move(options));
  EXPECT_EQ(host::to_json_text(agent.tool_configs), R"({"calc":{"precision":2}})");
}

TEST(LangflowAgentConstruction, SessionIds) {
  auto agent = agent_at("http://h:1");
  LogCapture logs(AGENT_LOGGER);
  // Four ways of having no usable thread id: no "configurable" at all, an empty text, a null, and
  // an empty map. Each must lead to a generated id.
  const host::JsonObject without[] = {{}, thread(""), thread(nullptr), host::parse_json_object(R"({"configurable":{}})")};
  for (const auto& kwargs : without) {
    host::Json first = agent->_get_or_create_session(kwargs);
    // A UUID in its usual text form has 32 hexadecimal digits and 4 hyphens, 36 characters.
    EXPECT_EQ(first.as_string().size(), 36u);
    // This check must stand before the second call below, which logs a generated id of its own and
    // would then be the last line.
    EXPECT_EQ(logs.at(LogLevel::DEBUG).back(), "Generated new session_id: " + std::string(first.as_string()));
    EXPECT_NE(first, agent->_get_or_create_session(kwargs));
  }
  EXPECT_EQ(agent->_get_or_create_session(thread("task-7")), host::Json("task-7"));
  EXPECT_EQ(logs.at(LogLevel::DEBUG).back(), "Using thread_id as session_id: task-7");
  // The number comes back as a number; turning it into text is left to the code that sends it.
  EXPECT_EQ(agent->_get_or_create_session(thread(7)), host::Json(7));
  // A null "configurable" is present but not a map, so it is refused, unlike the missing key and
  // the empty map above.
  host::JsonObject null_configurable;
  null_configurable["configurable"] = nullptr;
  EXPECT_THROW(agent->_get_or_create_session(null_configurable), host::TypeError);
}

// ---- runs

TEST(LangflowAgentRuns, ArunReturnsTheReplyTextInTheThreadsSession) {
  with_server([](FakeLangflowServer& server) -> host::Task<void> {
    auto agent = agent_at(server.base_url());
    // The spaces around the text show that the reply is returned untrimmed.
    server.run_reply.body = FakeLangflowServer::run_answer("  the reply  ");
    host::Json reply = co_await agent->arun("question", thread("task-1"));
    EXPECT_EQ(reply, host::Json("  the reply  "));
    EXPECT_EQ(sent_session(server), "task-1");
    EXPECT_EQ(host::parse_json_object(server.requests.back().body).at("input_value"), host::Json("question"));
    // Without a thread id each call gets its own session, so the two requests must carry different
    // ids, both in UUID form.
    co_await agent->arun("q", {});
    const std::string first = sent_session(server);
    co_await agent->arun("q", {});
    EXPECT_NE(sent_session(server), first);
    EXPECT_EQ(first.size(), 36u);
  });
}

TEST(LangflowAgentRuns, FailuresBecomeRuntimeErrors) {
  with_server([](FakeLangflowServer& server) -> host::Task<void> {
    auto agent = agent_at(server.base_url(), "a");
    LogCapture logs(AGENT_LOGGER);
    // The first two replies are successful HTTP answers that break the path to the text, once at
    // an empty outer list and once at an entry without "results"; the third fails at the HTTP
    // level. All three must surface as the same kind of error.
    const FakeReply replies[] = {{200, R"({"outputs":[]})"}, {200, R"({"outputs":[{"outputs":[{}]}]})"},
                                 {500, R"({"detail":"boom"})"}};
    for (const auto& reply : replies) {
      server.run_reply = reply;
      // Text and cause are declared outside the try so they outlive the handler. If nothing is
      // thrown the text stays empty and the prefix check below fails.
      std::string text;
      std::exception_ptr cause;
      try {
        co_await agent->arun("q", {});
      } catch (const host::RuntimeError& e) {
        text = e.what();
        cause = e.cause();
      }
      EXPECT_TRUE(text.starts_with("Agent 'a': Execution failed: ")) << text;
      EXPECT_TRUE(cause != nullptr);
    }
    // One error line per failed run: three replies, three lines.
    EXPECT_EQ(logs.at(LogLevel::ERROR).size(), 3u);
    EXPECT_TRUE(logs.contains(LogLevel::ERROR, "Agent 'a': Error during execution: "));
    // The HTTP error itself is the cause.
    try {
      // The server still gives the 500 reply set in the last pass of the loop.
      co_await agent->arun("q", {});
    } catch (const host::RuntimeError& e) {
      try {
        // An exception_ptr does not reveal its type, so the cause is thrown again and sorted out
        // by the handlers.
        std::rethrow_exception(e.cause());
      } catch (const net::HttpStatusError& http) {
        EXPECT_EQ(http.status(), 500);
      } catch (...) {
        ADD_FAILURE() << "the cause is not the HTTP error";
      }
    }
  });
}

// The fake server on a loop of its own thread, so that the blocking run can hold this one.
class ThreadedFakeServer {
 public:
  // The guard keeps io_.run() from returning while no work is pending. listen() comes before the
  // thread starts, so the server is already listening when a test asks for its address.
  ThreadedFakeServer() : work_(io_.get_executor()), server(io_.get_executor()) {
    server.listen();
    thread_ = std::thread([this] { io_.run(); });
  }
  // The server is stopped on its own loop, which therefore must still be running: wait for the
  // stop, then release the guard, stop the loop and join. Destroying a thread that is still
  // joinable would end the program. The wait is limited to 10 seconds so that a stuck stop does
  // not hang the test run here.
  ~ThreadedFakeServer() {
    std::promise<void> stopped;
    host::co_spawn_detached(io_.get_executor(), stop(&server, &stopped));
    stopped.get_future().wait_for(std::chrono::seconds(10));
    work_.reset();
    io_.stop();
    thread_.join();
  }

 private:
  // A plain function with pointer parameters: they are copied into the coroutine frame, whereas
  // the captures of a temporary lambda would be gone once the coroutine suspends.
  static host::Task<void> stop(FakeLangflowServer* server, std::promise<void>* stopped) {
    co_await server->stop();
    stopped->set_value();
  }

  // Members are built in the order of declaration, so io_ comes before the guard and the server,
  // which both take its executor, and it is destroyed after them.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;

 public:
  FakeLangflowServer server;

 private:
  std::thread thread_;
};

TEST(LangflowAgentRuns, BlockingRun) {
  ThreadedFakeServer threaded;
  FakeLangflowServer& server = threaded.server;
  auto agent = agent_at(server.base_url(), "a");
  EXPECT_EQ(agent->run("q", {}), host::Json("Hello from the flow"));
  EXPECT_EQ(agent->run("q", {}), host::Json("Hello from the flow"));
  // Each run on a connection of its own: none is kept for the next.
  ASSERT_EQ(server.requests.size(), 2u);
  EXPECT_NE(server.requests[0].remote_port, server.requests[1].remote_port);
  server.run_reply = {200, R"({"outputs":[]})"};
  const std::string text = error_text<host::RuntimeError>([&] { agent->run("q", {}); });
  // The prefix appears twice because run() wraps the error that arun() has already worded, keeping
  // that text after "Original: ".
  EXPECT_TRUE(text.starts_with("Agent 'a': Error in sync 'run'. Original: Agent 'a': Execution failed: ")) << text;
  // The count is taken before the refused call and compared after it, to show that no request
  // leaves the agent in that case.
  const std::size_t sent = server.requests.size();
  LogCapture logs(AGENT_LOGGER);
  // This helper runs the lambda on an event loop of the current thread, which is the very
  // situation the blocking run must detect and refuse.
  net::testing::run([&]() -> host::Task<void> {
    EXPECT_EQ(error_text<host::RuntimeError>([&] { agent->run("q", {}); }),
              "Agent 'a': sync 'run' cannot be called from within an async context");
    co_return;
  });
  EXPECT_TRUE(logs.contains(LogLevel::WARNING, "Agent 'a': Cannot use sync 'run' from within async context."));
  EXPECT_EQ(server.requests.size(), sent);
}

// ---- streams

std::vector<std::string> texts_of(const std::vector<host::Json>& chunks) {
  std::vector<std::string> texts;
  // Items that are not text, such as the error object of a failed stream, are shown as JSON so
  // that a mismatch is readable.
  for (const auto& chunk : chunks) texts.push_back(chunk.is_string() ? std::string(chunk.as_string()) : host::to_json_text(chunk));
  return texts;
}

TEST(LangflowAgentStreams, ArunStreamYieldsEveryContentUntilTheServerCloses) {
  with_server([](FakeLangflowServer& server) -> host::Task<void> {
    auto agent = agent_at(server.base_url(), "a");
    // Five of the six lines have content. The empty message is dropped, the token event appears as
    // the text form of its whole map, and the end event gives "Stream completed" without stopping
    // the message after it.
    server.stream_lines = {FakeLangflowServer::message_line("Once"), FakeLangflowServer::message_line(""),
                           FakeLangflowServer::message_line("Once upon a time"), R"({"event":"token","data":{"c":1}})",
                           FakeLangflowServer::end_line(), FakeLangflowServer::message_line("after")};
    auto chunks = co_await net::testing::collect(agent->arun_stream("tell", thread("t1")));
    EXPECT_EQ(texts_of(chunks), (std::vector<std::string>{"Once", "Once upon a time",
                                                          "{'event': 'token', 'data': {'c': 1}}", "Stream completed",
                                                          "after"}));
    EXPECT_EQ(sent_session(server), "t1");

    // With a refused request no content comes first: the single item is the error object.
    server.stream_status = 500;
    LogCapture logs(AGENT_LOGGER);
    chunks = co_await net::testing::collect(agent->arun_stream("tell", {}));
    // The checking macro for coroutines is needed because a plain ASSERT leaves with return, which
    // a coroutine may not use. Stopping here protects the access to chunks[0].
    CO_ASSERT_EQ(chunks.size(), 1u);
    const std::string error = std::string(chunks[0].at("error").as_string());
    EXPECT_TRUE(error.starts_with("Streaming failed: ")) << error;
    EXPECT_TRUE(logs.contains(LogLevel::ERROR, "Agent 'a': Error during streaming: "));
  });
}

// "langflow_" and 8 lower-case hexadecimal digits.
bool is_langflow_step_id(const std::string& step) {
  // The prefix has 9 characters and the digits 8, so the length is 17 and the search for a wrong
  // character starts at index 9.
  if (step.size() != 17 || !step.starts_with("langflow_")) return false;
  return step.find_first_not_of("0123456789abcdef", 9) == std::string::npos;
}

// "<event_type>|<content>|<is_final>|<step_id>|<session_id>" per record.
std::vector<std::string> records_of(const std::vector<host::JsonObject>& records) {
  std::vector<std::string> lines;
  for (const auto& record : records) {
    // The size check catches a key added to or missing from the record, which the line built below
    // would not show.
    EXPECT_EQ(record.size(), 9u);
    const auto& metadata = record.at("metadata").as_object();
    std::string step = std::string(metadata.at("step_id").as_string());
    // Generated ids differ from run to run, so they are replaced by a fixed mark;
    // "status_update_001" does not match the pattern and stays readable.
    if (is_langflow_step_id(step)) step = "langflow_*";
    // An absent key is told apart from an empty id, since error records may leave the session out.
    const host::Json* session = metadata.if_contains("session_id");
    lines.push_back(std::string(record.at("event_type").as_string()) + "|" +
                    std::string(record.at("content").as_string()) + "|" +
                    (record.at("is_final").as_bool() ? "final" : "-") + "|" + step + "|" +
                    (session ? std::string(session->as_string()) : "(no session)"));
    EXPECT_EQ(metadata.at("agent_name"), host::Json("a"));
    EXPECT_TRUE(metadata.at("previous_step_ids").as_array().empty());
    EXPECT_TRUE(record.at("tool_info").is_null());
    EXPECT_TRUE(record.at("total_usage").is_null());
  }
  return lines;
}

TEST(LangflowAgentStreams, A2AStreamFromInitialStatusToFinalResponse) {
  with_server([](FakeLangflowServer& server) -> host::Task<void> {
    auto agent = agent_at(server.base_url(), "a");
    // Lines after the end are never read: the body is held open and the stream still ends.
    server.stream_lines = {FakeLangflowServer::message_line("Once"), R"({"event":"token","data":{"c":1}})",
                           FakeLangflowServer::message_line("Once upon a time"), FakeLangflowServer::message_line(""),
                           FakeLangflowServer::end_line(), FakeLangflowServer::message_line("after")};
    server.hold_stream_open = true;
    auto records = co_await net::testing::collect(agent->arun_a2a_stream("tell", thread("task-1")));
    // Six lines become three records: neither the first message nor the empty one shows up, and
    // only the token event becomes a status between the initial one and the final response.
    EXPECT_EQ(records_of(records),
              (std::vector<std::string>{"status_update|Performing agent tasks|-|status_update_001|task-1",
                                        "status_update|{'event': 'token', 'data': {'c': 1}}|-|langflow_*|task-1",
                                        "final_response|Once upon a time|final|langflow_*|task-1"}));
    // The server notices the closed connection some time after the stream has ended, so the test
    // polls for up to 200 times 0.01 s, about 2 seconds.
    for (int i = 0; i < 200 && server.streams_ended == 0; ++i) co_await host::sleep(0.01);
    EXPECT_EQ(server.streams_ended, 1);
    // The next case sends no end event, so its stream ends only when the server closes the body;
    // left held open, it would not finish.
    server.hold_stream_open = false;

    // No end event: the final response still comes. An end with no message before it: "".
    server.stream_lines = {FakeLangflowServer::message_line("only")};
    records = co_await net::testing::collect(agent->arun_a2a_stream("tell", thread("t2")));
    EXPECT_EQ(records_of(records).back(), "final_response|only|final|langflow_*|t2");
    // The end event's own content is not used as the answer, so the final response is empty rather
    // than "Stream completed".
    server.stream_lines = {FakeLangflowServer::end_line()};
    records = co_await net::testing::collect(agent->arun_a2a_stream("tell", thread("t3")));
    EXPECT_EQ(records_of(records).back(), "final_response||final|langflow_*|t3");
  });
}

TEST(LangflowAgentStreams, A2AStreamFailuresEndWithOneErrorRecord) {
  with_server([](FakeLangflowServer& server) -> host::Task<void> {
    auto agent = agent_at(server.base_url(), "a");
    server.stream_status = 500;
    LogCapture logs(AGENT_LOGGER);
    auto records = co_await net::testing::collect(agent->arun_a2a_stream("tell", thread("task-9")));
    auto lines = records_of(records);
    // The initial status precedes the request and is therefore there even though the server
    // refuses it.
    CO_ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "status_update|Performing agent tasks|-|status_update_001|task-9");
    EXPECT_TRUE(lines[1].starts_with("error|A2A streaming failed: ")) << lines[1];
    // The given thread id is found again when the error record is built, so both records name
    // "task-9".
    EXPECT_TRUE(lines[1].ends_with("|final|langflow_*|task-9")) << lines[1];
    EXPECT_TRUE(logs.contains(LogLevel::ERROR, "Agent 'a': Error during A2A streaming: "));

    // Without a thread the error record carries a session of its own.
    records = co_await net::testing::collect(agent->arun_a2a_stream("tell", {}));
    CO_ASSERT_EQ(records.size(), 2u);
    // The id is looked up once for the stream and once more for the error record, and without a
    // thread id each lookup makes a new UUID.
    EXPECT_NE(records[0].at("metadata").at("session_id"), records[1].at("metadata").at("session_id"));

    // A failure before the initial status: one error record, without a session.
    host::JsonObject bad;
    // The null makes the lookup fail twice: first in the stream, before the initial status, and
    // then while the error record is built, which is why that record has no session.
    bad["configurable"] = nullptr;
    records = co_await net::testing::collect(agent->arun_a2a_stream("tell", bad));
    lines = records_of(records);
    CO_ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("error|A2A streaming failed: ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("|(no session)")) << lines[0];
    EXPECT_TRUE(logs.contains(LogLevel::ERROR, "Agent 'a': Error getting session_id: "));
  });
}

// ---- health and refused operations

TEST(LangflowAgentHealth, HealthAndRefusedOperations) {
  with_server([](FakeLangflowServer& server) -> host::Task<void> {
    auto agent = agent_at(server.base_url(), "a");
    LogCapture logs(AGENT_LOGGER);
    CO_EXPECT_EQ(co_await agent->health_check(), true);
    server.health_status = 503;
    CO_EXPECT_EQ(co_await agent->health_check(), false);
    // An unhealthy answer is reported through the result alone; the agent's logger gets no warning
    // for it.
    EXPECT_TRUE(logs.at(LogLevel::WARNING).empty());
  });

  // No server runs for this address: the refusals are raised without contacting one.
  auto agent = agent_at("http://h:1", "a");
  LogCapture logs(AGENT_LOGGER);
  EXPECT_EQ(error_text<host::NotImplementedError>([&] { agent->register_a2a_agents({}); }),
            "Langflow agents don't support A2A agent registration");
  EXPECT_EQ(error_text<host::NotImplementedError>([&] { agent->add_mcp_server(host::JsonObject{}); }),
            "Langflow agents don't support MCP servers");
  // The refused call must leave no trace in the agent's MCP configuration.
  EXPECT_TRUE(agent->mcp_config().empty());
  // The whole list is compared, so each refusal logs exactly one warning, in the order of the
  // calls.
  EXPECT_EQ(logs.at(LogLevel::WARNING),
            (std::vector<std::string>{"Agent 'a': A2A agent registration not supported for Langflow agents",
                                      "Agent 'a': MCP server configuration not supported for Langflow agents"}));
}

}  // namespace
}  // namespace tavren_agents::agent
