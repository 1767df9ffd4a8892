// The Google ADK agent over a scripted model: construction and assembly, the tool loop through
// run, arun, arun_stream and the A2A stream, failures on every path, authentication requests,
// a remote A2A agent as a tool, served on loopback, and runs served on several io threads while
// the first run starts the MCP tools.
#include "tavren_agents/agent/google_adk_agent.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "host/testing/loop_threads.hpp"
#include "host/testing/thrown_kinds.hpp"
#include "net/http_server.hpp"
#include "net/testing/async_test.hpp"
#include "tavren_agents/agent/base_agent_test_support.hpp"
#include "tavren_agents/agent/google_adk_agent_test_support.hpp"
#include "tavren_agents/agent/langgraph_react_agent_test_support.hpp"
#include "tavren_agents/agent/served_agent_test_support.hpp"
#include "tavren_agents/mcp/client/testing/adapter_test_server.hpp"
#include "tavren_agents/mcp/client/client_test_support.hpp"
#include "tavren_agents/utils/testing/log_capture.hpp"

namespace tavren_agents::agent {
namespace {

namespace adk = ::google_adk;
using testing::add_script;
using testing::ScriptedADK;
using utils::testing::LogCapture;

constexpr std::string_view LOGGER = "tavren_agents.agent.google_adk_agent";

host::Json json(std::string_view text) { return host::parse_json(text); }

template <class T>
std::vector<T> drain(host::AsyncGenerator<T> stream) {
  return net::testing::run([&]() -> host::Task<std::vector<T>> { co_return co_await net::testing::collect(std::move(stream)); });
}

host::Json a2a_chunks(GoogleADKAgent& agent, std::string query, host::JsonObject kwargs = {}) {
  host::JsonArray out;
  for (auto& chunk : drain(agent.arun_a2a_stream(std::move(query), std::move(kwargs)))) out.push_back(std::move(chunk));
  return out;
}

adk::Event event_with(std::vector<adk::genai::Part> parts, std::optional<std::set<std::string>> long_running = {}) {
  adk::Event event = adk::Event::make("calculator", adk::genai::Content{"model", std::move(parts)});
  event.long_running_tool_ids = std::move(long_running);
  return event;
}

adk::genai::Part function_call_part(std::string name, host::Json args, std::string id = "c1") {
  return adk::genai::Part::from_function_call(adk::genai::FunctionCall{std::move(id), std::move(name), std::move(args)});
}

TEST(GoogleADKAgent, ConstructionAndAssembly) {
  ScriptedADK adk;
  for (auto [given, kept] : std::vector<std::pair<int, int>>{{0, 1}, {-4, 1}, {3, 3}, {11, 10}, {7, 7}}) {
    GoogleADKAgentOptions options;
    options.name = "a";
    options.model = "scripted-adk";
    options.max_iterations = given;
    EXPECT_EQ(GoogleADKAgent(std::move(options)).max_iterations, kept) << given;
  }

  auto function = std::make_shared<adk::Function>(testing::add_function());
  auto adk_tool = std::make_shared<adk::FunctionTool>(testing::add_function());
  LogCapture logs{std::string(LOGGER)};
  auto agent = adk.make_agent({function, adk_tool}, "my agent!");
  EXPECT_EQ(agent->class_name(), "GoogleADKAgent");
  EXPECT_EQ(agent->name, "my_agent");
  EXPECT_EQ(agent->description, "You add numbers.");
  EXPECT_EQ(agent->model_name(), "scripted-adk");
  EXPECT_EQ(function->name, "add_numbers");  // the caller's function bears the valid name
  ASSERT_EQ(agent->adk_tools.size(), 2u);
  EXPECT_EQ(agent->adk_tools[0]->class_name(), "FunctionTool");
  EXPECT_EQ(agent->adk_tools[1], adk_tool);  // the same object, renamed
  EXPECT_EQ(adk_tool->name, "add_numbers");
  ASSERT_TRUE(agent->adk_native_agent);
  EXPECT_EQ(agent->adk_native_agent->name, "my_agent");
  EXPECT_EQ(agent->adk_native_agent->generate_content_config.temperature, std::optional<double>(MODEL_TEMPERATURE));
  EXPECT_TRUE(logs.contains(host::LogLevel::INFO,
                            "GoogleADKAgent 'my_agent': Using 2 tools they are ['add_numbers', 'add_numbers']."));

  // Sub-agents are rebuilt from their name, instruction, model and tools, and from nothing else:
  // no description reaches an ADK agent, so none enters the transfer prompt. Each assembly is new.
  GoogleADKAgentOptions parent_options;
  parent_options.name = "coordinator";
  parent_options.description = "Routes questions.";
  parent_options.model = "scripted-adk";
  parent_options.agents = {agent};
  auto parent = std::make_shared<GoogleADKAgent>(std::move(parent_options));
  EXPECT_EQ(parent->description, "Routes questions.");
  EXPECT_EQ(parent->adk_native_agent->description, "");
  ASSERT_EQ(parent->adk_native_agent->sub_agents.size(), 1u);
  auto sub = std::dynamic_pointer_cast<adk::LlmAgent>(parent->adk_native_agent->sub_agents[0]);
  EXPECT_EQ(sub->name, "my_agent");
  EXPECT_EQ(sub->instruction, "You add numbers.");
  EXPECT_EQ(sub->description, "");
  EXPECT_EQ(sub->tools, agent->adk_tools);
  EXPECT_NE(sub, agent->adk_native_agent);
  adk.invoker->script().add(tavren_inference::ScriptedResponse::answer("Hello."));
  parent->run("Hi");
  const std::string prompt = adk.invoker->calls().at(0).messages.front().text();
  EXPECT_NE(prompt.find("\nAgent name: my_agent\nAgent description: \n"), std::string::npos) << prompt;
  auto before = parent->adk_native_agent;
  parent->_load_agent();
  EXPECT_NE(parent->adk_native_agent, before);

  struct Refusal {
    std::vector<ADKToolInput> tools;
    std::vector<GoogleADKAgentPtr> agents;
    std::string message;
  };
  for (auto& refusal : std::vector<Refusal>{
           {{host::Json(5)}, {}, "Unsupported tool type: int"},
           {{host::Json("tool")}, {}, "Unsupported tool type: str"},
           {{}, {nullptr}, "Failed to initialize ADK agent: a sub-agent is missing"},
       }) {
    GoogleADKAgentOptions options;
    options.name = "a";
    options.model = "scripted-adk";
    options.tools = refusal.tools;
    options.agents = refusal.agents;
    try {
      GoogleADKAgent bad(std::move(options));
      ADD_FAILURE() << refusal.message;
    } catch (const host::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), refusal.message);
    }
  }
}

TEST(GoogleADKAgent, ToolLoopThroughEveryKindOfRun) {
  ScriptedADK adk;
  auto agent = adk.make_agent();
  auto script = [&] {
    for (auto& response : add_script()) adk.invoker->script().add(std::move(response));
  };

  script();
  host::Json result = agent->run("What is 2 + 3?", {{"session_id", "s1"}, {"other", 1}});
  EXPECT_EQ(result, json(R"({"output":"The sum is 5.","tool_calls":[{"name":"add_numbers","args":{"a":2,"b":3}}],)"
                         R"("session_id":"s1"})"));
  // The model saw the tool and got its response back.
  auto calls = adk.invoker->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].tool_names(), std::vector<std::string>{"add_numbers"});
  EXPECT_EQ(calls[1].messages.back().tool_results().at(0).output, json(R"({"result":5})"));

  script();
  host::Json async_result = net::testing::run([&]() -> host::Task<host::Json> {
    host::JsonObject none;
    co_return co_await agent->arun("again", std::move(none));
  });
  EXPECT_EQ(async_result.at("output"), host::Json("The sum is 5."));
  EXPECT_EQ(async_result.at("session_id").as_string().size(), 36u);  // a generated UUID

  script();
  EXPECT_EQ(drain(agent->arun_stream("stream")), std::vector<host::Json>{host::Json("The sum is 5.")});

  script();
  host::JsonObject kwargs{{"configurable", host::JsonObject{{"thread_id", "task-1"}}}, {"session_id", "ignored"}};
  EXPECT_EQ(a2a_chunks(*agent, "a2a", kwargs),
            json(R"([{"status":"working","content":"Processing with tools: add_numbers"},)"
                 R"({"status":"completed","content":"The sum is 5."}])"));
  EXPECT_TRUE(agent->session_service->get_session("tavren_agents_app", "default_user", "task-1"));
  EXPECT_FALSE(agent->session_service->get_session("tavren_agents_app", "default_user", "ignored"));
}

// Streams under ids they made up leave no session behind, however they end (no caller learns
// those ids); a session under an id the caller gave stays for the conversation to go on.
TEST(GoogleADKAgent, SessionsOfMadeUpIdsGoWithTheirStreams) {
  namespace ti = tavren_inference;
  ScriptedADK adk;
  auto agent = adk.make_agent();
  for (int i = 0; i < 5; ++i) {
    for (auto& response : add_script()) adk.invoker->script().add(std::move(response));
    (void)drain(agent->arun_stream("q"));
    for (auto& response : add_script()) adk.invoker->script().add(std::move(response));
    (void)a2a_chunks(*agent, "q");
    adk.invoker->script().add(ti::ScriptedResponse::failure(host::RuntimeError("boom")));
    (void)drain(agent->arun_stream("q"));
  }
  EXPECT_EQ(agent->session_service->session_count(), 0u);

  // A stream dropped after its first chunk lets its session go as well.
  for (auto& response : add_script()) adk.invoker->script().add(std::move(response));
  net::testing::run([&]() -> host::Task<void> {
    auto stream = agent->arun_a2a_stream("q", {});
    (void)co_await stream.next();
  });
  EXPECT_EQ(agent->session_service->session_count(), 0u);

  for (auto& response : add_script()) adk.invoker->script().add(std::move(response));
  (void)agent->run("q", {{"session_id", "kept"}});
  auto kept = agent->session_service->get_session("tavren_agents_app", "default_user", "kept");
  ASSERT_TRUE(kept);
  EXPECT_EQ(agent->session_service->session_count(), 1u);
}

// The sessions the agent keeps (a served task's, one a caller goes on with) are bounded: past the
// bound the session used least recently goes first.
TEST(GoogleADKAgent, TheSessionsKeptAreBoundedLeastRecentlyUsedFirst) {
  ScriptedADK adk;
  auto agent = adk.make_agent();
  adk::InMemorySessionService& service = *agent->session_service;
  const std::size_t bound = GoogleADKAgent::kSessionBound;
  for (std::size_t i = 0; i < bound; ++i) service.create_session("app", "user", std::nullopt, "s" + std::to_string(i));
  ASSERT_TRUE(service.get_session("app", "user", "s0"));  // now the most recently used
  service.create_session("app", "user", std::nullopt, "one more");
  EXPECT_EQ(service.session_count(), bound);
  EXPECT_TRUE(service.get_session("app", "user", "s0"));
  EXPECT_FALSE(service.get_session("app", "user", "s1"));
  EXPECT_TRUE(service.get_session("app", "user", "one more"));
}

// arun hands out the id of the session it made up: a caller that passes it to its next arun goes
// on with the conversation, and the model sees the first turn.
TEST(GoogleADKAgent, ArunsSessionGoesOnUnderTheIdItReturned) {
  namespace ti = tavren_inference;
  ScriptedADK adk({ti::ScriptedResponse::answer("Noted: blue."), ti::ScriptedResponse::answer("It was blue.")});
  auto agent = adk.make_agent();
  const host::Json second = net::testing::run([&]() -> host::Task<host::Json> {
    const host::Json first = co_await agent->arun("My colour is blue.", {});
    host::JsonObject same_session;
    same_session["session_id"] = first.at("session_id");
    co_return co_await agent->arun("What was my colour?", std::move(same_session));
  });
  EXPECT_EQ(second.at("output"), host::Json("It was blue."));
  const auto calls = adk.invoker->calls();
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::string> seen;
  for (const auto& message : calls[1].messages) seen.push_back(message.text());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "My colour is blue."), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "Noted: blue."), seen.end());
  EXPECT_EQ(agent->session_service->session_count(), 1u);
}

TEST(GoogleADKAgent, FailuresBecomeRecordsTextsAndChunks) {
  namespace ti = tavren_inference;
  ScriptedADK adk;
  auto agent = adk.make_agent();
  // The model a user hands the agent may throw anything, not only a std::exception.
  for (const auto& kind : host::testing::an_error_and_an_int([] { throw host::RuntimeError("boom"); }, "boom")) {
    SCOPED_TRACE(kind.name);
    auto fail_after_call = [&] {
      adk.invoker->script().add(ti::ScriptedResponse::calls({{"call_1", "add_numbers", {{"a", 1}, {"b", 1}}}}));
      ti::ScriptedResponse failing;
      try {
        kind.raise();
      } catch (...) {
        failing.error = std::current_exception();
      }
      adk.invoker->script().add(std::move(failing));
    };
    LogCapture logs{std::string(LOGGER)};
    fail_after_call();
    host::JsonArray chunks{host::JsonObject{{"status", "working"}, {"content", "Processing with tools: add_numbers"}},
                           host::JsonObject{{"status", "failed"}, {"content", "Error in A2A streaming: " + kind.text}}};
    EXPECT_EQ(a2a_chunks(*agent, "q"), host::Json(chunks));
    EXPECT_TRUE(logs.contains(host::LogLevel::ERROR, "Error in A2A streaming: " + kind.text + " (Session: "));
    fail_after_call();
    EXPECT_EQ(drain(agent->arun_stream("q")), std::vector<host::Json>{host::Json("Error in streaming: " + kind.text)});
    fail_after_call();
    host::Json failed = agent->run("q", {{"session_id", "s9"}});
    EXPECT_EQ(failed, host::Json(host::JsonObject{{"output", "Error in agent execution: " + kind.text},
                                                  {"error", kind.text},
                                                  {"session_id", "s9"}}));
  }

  // Without an ADK agent nothing runs, and the record names no session unless one was given.
  agent->adk_native_agent.reset();
  EXPECT_EQ(agent->run("q"), json(R"({"output":"Error in agent execution: ADK Native agent not initialized.",)"
                                  R"("error":"ADK Native agent not initialized.","session_id":"unknown_due_to_early_error"})"));
  EXPECT_EQ(agent->run("q", {{"session_id", "s2"}}).at("session_id"), host::Json("s2"));
  EXPECT_EQ(drain(agent->arun_stream("q")),
            std::vector<host::Json>{host::Json("Error in streaming setup: ADK Native agent not initialized.")});
  EXPECT_EQ(a2a_chunks(*agent, "q"),
            json(R"([{"status":"failed","content":"A2A stream setup error: ADK Native agent not initialized."}])"));

  // Inside a running loop the blocking run is refused, and nothing runs: waiting there would stall
  // every task of that loop.
  auto working = adk.make_agent();
  adk.invoker->script().add(ti::ScriptedResponse::answer("hi"));
  std::string refusal;
  net::testing::run([&]() -> host::Task<void> {
    try {
      (void)working->run("q");
    } catch (const host::RuntimeError& e) {
      refusal = e.what();
    }
    co_return;
  });
  EXPECT_EQ(refusal,
            "Agent 'calculator': Error in synchronous 'run'. Original: a blocking run cannot be called from a running "
            "event loop: co_await arun() instead");
  EXPECT_EQ(working->run("q").at("output"), host::Json("hi"));
}

TEST(GoogleADKAgent, CancellingTheReaderGivesTheCanceledChunkThenTheCancellation) {
  namespace ti = tavren_inference;
  ScriptedADK adk;
  auto agent = adk.make_agent();
  ti::ScriptedResponse slow = ti::ScriptedResponse::answer("late");
  slow.delay = 5.0;
  adk.invoker->script().add(std::move(slow));
  struct Seen {
    std::optional<host::JsonObject> first;
    bool raised = false;
  };
  Seen seen = net::testing::run([&]() -> host::Task<Seen> {
    auto stream = std::make_shared<host::AsyncGenerator<host::JsonObject>>(agent->arun_a2a_stream("q"));
    auto out = std::make_shared<Seen>();
    auto reader = [](std::shared_ptr<host::AsyncGenerator<host::JsonObject>> s, std::shared_ptr<Seen> o) -> host::Task<void> {
      o->first = co_await s->next();
    };
    host::TaskHandle<void> task = host::create_task(reader(stream, out));
    co_await host::sleep(0.1);
    task.cancel();
    try {
      co_await task.result();
    } catch (const host::CancelledError&) {
    }
    try {
      co_await stream->next();
    } catch (const host::CancelledError&) {
      out->raised = true;
    }
    co_return *out;
  });
  ASSERT_TRUE(seen.first);
  EXPECT_EQ(host::Json(*seen.first), json(R"({"status":"canceled","content":"The operation was canceled."})"));
  EXPECT_TRUE(seen.raised);
}

TEST(GoogleADKAgent, AuthenticationRequests) {
  ScriptedADK adk;
  auto agent = adk.make_agent({});
  const host::Json full = json(R"({"auth_config":{"exchanged_auth_credential":{"oauth2":{"auth_uri":"https://login.test/a"}}}})");
  const host::Json blank = json(R"({"auth_config":{"exchanged_auth_credential":{"oauth2":{"auth_uri":""}}}})");
  const host::Json no_oauth = json(R"({"auth_config":{"exchanged_auth_credential":{}}})");
  const std::string fallback(DEFAULT_AUTH_URL);
  struct Case {
    std::string label;
    adk::Event event;
    bool requires_auth;
    std::string url;
  };
  std::vector<Case> cases{
      {"full path", event_with({function_call_part("adk_request_credential", full)}, std::set<std::string>{"c1"}), true,
       "https://login.test/a"},
      {"empty uri", event_with({function_call_part("adk_request_credential", blank)}, std::set<std::string>{"c1"}), true, fallback},
      {"no oauth2", event_with({function_call_part("adk_request_credential", no_oauth)}, std::set<std::string>{"c1"}), true, fallback},
      {"not long-running", event_with({function_call_part("adk_request_credential", full)}, std::set<std::string>{"other"}), false,
       "https://login.test/a"},
      {"no long-running ids", event_with({function_call_part("adk_request_credential", full)}), false, "https://login.test/a"},
      {"other name", event_with({function_call_part("lookup", full)}, std::set<std::string>{"c1"}), false, fallback},
      {"second call has the url",
       event_with({function_call_part("adk_request_credential", nullptr, "c1"), function_call_part("adk_request_credential", full, "c2")},
                  std::set<std::string>{"c1"}),
       true, "https://login.test/a"},
      {"no content", adk::Event::make("x", std::nullopt), false, fallback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent->_check_event_requires_auth(c.event), c.requires_auth) << c.label;
    EXPECT_EQ(agent->_extract_auth_url_from_event(c.event), host::Json(c.url)) << c.label;
  }
  std::vector<std::string> pending;
  auto [item, final] = agent->_process_adk_event(cases[0].event, pending);
  EXPECT_TRUE(final);
  EXPECT_EQ(host::Json(*item), json(R"({"status":"auth_required","content":{"message":"Authentication required to proceed.",)"
                                    R"("auth_url":"https://login.test/a"}})"));
  auto [ordinary, not_final] = agent->_process_adk_event(cases[3].event, pending);
  EXPECT_FALSE(not_final);
  EXPECT_EQ(host::Json(*ordinary), json(R"({"status":"working","content":"Processing with tools: adk_request_credential"})"));

  // Through a run: a long-running credential request ends the A2A stream with the auth chunk.
  auto request = std::make_shared<adk::FunctionTool>(adk::Function{
      "adk_request_credential", "Asks the user for a credential.", std::nullopt,
      [](host::JsonObject) -> host::Task<host::Json> { co_return host::Json(nullptr); }});
  request->is_long_running = true;
  auto asking = adk.make_agent({request});
  adk.invoker->script().add(tavren_inference::ScriptedResponse::calls(
      {{"cred_1", "adk_request_credential", full.as_object()}}));
  EXPECT_EQ(a2a_chunks(*asking, "q"), json(R"([{"status":"auth_required","content":{"message":)"
                                           R"("Authentication required to proceed.","auth_url":"https://login.test/a"}}])"));
}

TEST(GoogleADKAgent, EventExtractionAndClassification) {
  ScriptedADK adk;
  auto agent = adk.make_agent({});
  adk::genai::Part both = adk::genai::Part::from_text("  with call ");
  both.function_call = adk::genai::FunctionCall{"c9", "f", nullptr};
  adk::Event event = event_with({adk::genai::Part::from_text("  first\nline  "), adk::genai::Part::from_text(" \t "),
                                 both,
                                 adk::genai::Part::from_function_response(
                                     adk::genai::FunctionResponse{"c0", "g", json(R"({"ok":true})")})});
  EXPECT_EQ(GoogleADKAgent::_extract_text_from_event(event), "first\nline with call");
  EXPECT_EQ(host::Json(GoogleADKAgent::_extract_tool_calls_from_event(event)), json(R"([{"name":"f","args":null}])"));
  EXPECT_EQ(host::Json(GoogleADKAgent::_extract_tool_responses_from_event(event)),
            json(R"([{"name":"g","response":{"ok":true}}])"));
  adk::Event empty = adk::Event::make("x", adk::genai::Content{"model", std::nullopt});
  EXPECT_EQ(GoogleADKAgent::_extract_text_from_event(empty), "");
  EXPECT_TRUE(GoogleADKAgent::_extract_tool_calls_from_event(empty).empty());

  // Two calls in one event name both; a final event without text has the fallback text.
  std::vector<std::string> pending;
  auto two = agent->_process_adk_event(event_with({function_call_part("a", nullptr, "1"), function_call_part("b", nullptr, "2")}), pending);
  EXPECT_EQ(host::Json(*two.first), json(R"({"status":"working","content":"Processing with tools: a, b"})"));
  auto final_empty = agent->_process_adk_event(event_with({}), pending);
  EXPECT_TRUE(final_empty.second);
  EXPECT_EQ(host::Json(*final_empty.first), json(R"({"status":"completed","content":"Task completed successfully."})"));
  adk::Event partial_text = event_with({adk::genai::Part::from_text("thinking")});
  partial_text.partial = true;
  auto text = agent->_process_adk_event(partial_text, pending);
  EXPECT_FALSE(text.second);
  EXPECT_EQ(host::Json(*text.first), json(R"({"status":"working","content":"thinking"})"));
  EXPECT_TRUE(pending.empty());

  adk::InvocationContextPtr context = net::testing::run([&]() -> host::Task<adk::InvocationContextPtr> {
    co_return co_await agent->_create_invocation_context("hi", "s5");
  });
  EXPECT_EQ(context->agent, agent->adk_native_agent);
  EXPECT_EQ(context->invocation_id.rfind("e-", 0), 0u);
  auto events = context->session->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].author, "USER");
  EXPECT_EQ(context->session->app_name, "tavren_agents_app");
}

TEST(GoogleADKAgent, RemoteAgentAsToolOverLoopback) {
  namespace ti = tavren_inference;
  ScriptedADK adk;
  auto agent = adk.make_agent({});
  LogCapture logs{std::string(LOGGER)};
  auto before = agent->adk_native_agent;
  agent->register_a2a_agents({});
  EXPECT_EQ(agent->adk_native_agent, before);
  EXPECT_TRUE(logs.contains(host::LogLevel::INFO, "No A2A agents to register"));

  auto remote = testing::make_scripted_agent({ti::ScriptedResponse::answer("hello from remote")});
  adk.invoker->script().add(ti::ScriptedResponse::calls({{"call_1", "remote_helper", {{"query", "say hello"}}}}));
  adk.invoker->script().add(ti::ScriptedResponse::answer("The remote said hello."));
  host::Json result = host::run_blocking([&]() -> host::Task<host::Json> {
    net::HttpServer server(co_await boost::asio::this_coro::executor);
    server.listen("127.0.0.1", 0);
    a2a::AgentCard card = testing::served_card(server.base_url() + "/", "remote helper", "Answers hellos.");
    server.add_routes(remote.agent->to_a2a(card).routes);
    agent->register_a2a_agents({card});
    host::JsonObject kwargs{{"session_id", "s1"}};
    host::Json answer = co_await agent->arun("ask the remote", std::move(kwargs));
    co_await server.stop();
    co_return answer;
  }());
  EXPECT_NE(agent->adk_native_agent, before);
  ASSERT_EQ(agent->adk_tools.size(), 1u);
  EXPECT_EQ(agent->adk_tools[0]->name, "remote_helper");
  auto wrapped = std::dynamic_pointer_cast<adk::LangchainTool>(agent->adk_tools[0]);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->tool->name, "remote helper");  // the inner tool keeps the card's name
  EXPECT_EQ(wrapped->description, "Answers hellos.");
  EXPECT_TRUE(logs.contains(host::LogLevel::INFO, "Registered 1 A2A Agents: \n1. remote_helper"));
  EXPECT_EQ(result.at("output"), host::Json("The remote said hello."));
  // The remote agent's answer reached the model as the tool's response.
  auto calls = adk.invoker->calls();
  ASSERT_EQ(calls.size(), 2u);
  const host::Json output = calls[1].messages.back().tool_results().at(0).output;
  EXPECT_EQ(output.at("content"), host::Json("hello from remote"));
  EXPECT_EQ(output.at("status"), host::Json("success"));
}

TEST(GoogleADKAgent, McpToolsRegisterOnTheFirstRunAndAReplacedClientsToolsGo) {
  namespace ti = tavren_inference;
  ScriptedADK adk;
  auto agent = adk.make_agent();
  LogCapture logs{std::string(LOGGER)};
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& tool : agent->adk_tools) out.push_back(tool->name);
    return out;
  };
  host::Json answers = host::run_blocking([&]() -> host::Task<host::Json> {
    auto server = co_await mcp::client::testing::AdapterTestServer::start();
    host::JsonObject settings{{"url", "http://127.0.0.1:" + std::to_string(server->port)},
                              {"transport", "streamable-http"}, {"max_retries", 1}};
    host::JsonObject servers{{"adapter", settings}};
    agent->add_mcp_server(servers);
    EXPECT_EQ(agent->adk_tools.size(), 1u);  // nothing connects before a run
    auto constructed = agent->adk_native_agent;
    adk.invoker->script().add(ti::ScriptedResponse::calls({{"c1", "arguments", {{"x", 1}}}}));
    adk.invoker->script().add(ti::ScriptedResponse::answer("first"));
    host::JsonObject none;
    host::Json first = co_await agent->arun("use the server", std::move(none));
    EXPECT_NE(agent->adk_native_agent, constructed);
    const std::size_t after_first = agent->adk_tools.size();
    EXPECT_GT(after_first, 1u);

    // A second server name swaps the client: its tools take the place of the released client's.
    host::JsonObject renamed{{"adapter-again", settings}};
    agent->set_mcp_config(renamed);
    adk.invoker->script().add(ti::ScriptedResponse::answer("second"));
    host::JsonObject none_again;
    co_await agent->arun("again", std::move(none_again));
    EXPECT_EQ(agent->adk_tools.size(), after_first);
    co_await agent->cleanup();
    co_await server->stop();
    co_return first;
  }());
  EXPECT_EQ(answers.at("output"), host::Json("first"));
  EXPECT_EQ(answers.at("tool_calls"), json(R"([{"name":"arguments","args":{"x":1}}])"));
  EXPECT_EQ(names().front(), "add_numbers");
  // The MCP tool's answer reached the model.
  const host::Json output = adk.invoker->calls().at(1).messages.back().tool_results().at(0).output;
  EXPECT_NE(host::py_str(output).find("x"), std::string::npos) << host::py_str(output);
  EXPECT_TRUE(logs.contains(host::LogLevel::INFO, "GoogleADKAgent 'calculator': Registering persistent MCP tools."));
  EXPECT_TRUE(logs.contains(host::LogLevel::DEBUG, "GoogleADKAgent 'calculator': MCP client cleanup completed"));
  EXPECT_TRUE(logs.contains(host::LogLevel::DEBUG, "GoogleADKAgent 'calculator': Cleanup completed"));

  // A client whose clean-up fails: a warning, and the clean-up still ends normally.
  logs.clear();
  agent->mcp_client = std::make_shared<testing::FailingCleanupMCPClient>("refused");
  host::run_blocking(agent->cleanup());
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"WARNING GoogleADKAgent 'calculator': MCP cleanup failed: refused",
                                                     "DEBUG GoogleADKAgent 'calculator': Cleanup completed"}));
}

// A server that ends at once, with what it wrote on its standard error: each layer the failed
// start passes on its way up writes its own line, which names that standard error once, and the
// run's failure record, its own line last, carries it.
TEST(GoogleADKAgent, AServerThatFailsAtItsStartIsNamedWithItsStandardErrorByEachLayer) {
  const std::string said = "broken-server: no config found";
  LogCapture everything("tavren_agents", utils::testing::LogCaptureOptions{.debug = true, .isolate = true});
  ScriptedADK adk;
  auto agent = adk.make_agent();
  host::JsonObject settings{{"command", "sh"}, {"args", host::JsonArray{"-c", "echo '" + said + "' >&2; exit 3"}}};
  agent->add_mcp_server(host::JsonObject{{"broken", settings}});
  const host::Json failed = agent->run("hello", {});
  host::run_blocking(agent->cleanup());
  EXPECT_NE(host::py_str(failed.at("error")).find(said), std::string::npos) << host::py_str(failed);
  EXPECT_TRUE(testing::each_begins_in_order_naming_once(
      everything.messages_holding(said),
      {"Failed to initialize session for broken: ",
       "Failed to initialize session for broken: Failed to initialize MCP session for broken: ",
       "Failed to initialize session pool: ", "Failed to initialize BaseMCPClient: ",
       "GoogleADKAgent 'calculator': Failed to register MCP tools: ",
       "Agent 'calculator': Failed to initialize MCP tools: ",
       "Error in agent execution: Agent 'calculator': MCP tool initialization failed: "},
      said))
      << ::testing::PrintToString(everything.messages_holding(said));
}

// Where the test holds the first run's MCP start and sees the second run begin.
struct StartGates {
  host::AsyncEvent starting;  // the first run is starting the MCP tools
  host::AsyncEvent second;    // the second run has begun, before it reads anything of the agent
  host::AsyncEvent release;   // lets the MCP start go on
};

class HeldStartADKAgent : public GoogleADKAgent {
 public:
  using GoogleADKAgent::GoogleADKAgent;
  StartGates* gates = nullptr;
  std::atomic<int> runs{0};
  std::atomic<int> starts{0};

  host::AsyncGenerator<host::JsonObject> arun_a2a_stream(std::string query, host::JsonObject kwargs) override {
    auto records = GoogleADKAgent::arun_a2a_stream(std::move(query), std::move(kwargs));
    return host::make_generator<host::JsonObject>(
        [this, records = std::move(records)](host::Yield<host::JsonObject> yield) mutable -> host::Task<> {
          if (runs.fetch_add(1) == 1) gates->second.set();
          while (auto record = co_await records.next()) co_await yield(std::move(*record));
        });
  }

  host::Task<void> _register_mcp_tools() override {
    starts.fetch_add(1);
    gates->starting.set();
    co_await gates->release.wait();
    co_await GoogleADKAgent::_register_mcp_tools();
  }
};

// The calculator agent, of class `Agent`, with one MCP server over stdio that is this test binary:
// pipes leave the runs' threads unordered, where socket traffic would order them.
template <class Agent>
std::shared_ptr<Agent> calculator_with_stdio_server(const mcp::client::testing::PidFile& pids) {
  GoogleADKAgentOptions options;
  options.name = "calculator";
  options.instruction = "You add numbers.";
  options.model = "scripted-adk";
  options.tools = {testing::add_function()};
  auto agent = std::make_shared<Agent>(std::move(options));
  agent->add_mcp_server(
      host::JsonObject{{"stdio", mcp::client::testing::self_server_config("serve", pids).to_json()}});
  return agent;
}

// Served on several io threads, a second run begins while the first one's MCP start is held: it
// waits for that start and runs over the ADK agent the start rebuilt, with the server's tools.
TEST(GoogleADKAgentConcurrency, ServedRunsWaitForTheFirstMcpStartAndUseItsAgent) {
  testing::QuietLogs quiet;
  namespace ti = tavren_inference;
  ScriptedADK adk;
  adk.invoker->script().set_responder([](std::size_t) { return ti::ScriptedResponse::answer("ok"); });
  StartGates gates;
  mcp::client::testing::PidFile pids("adk-mcp-start");
  auto agent = calculator_with_stdio_server<HeldStartADKAgent>(pids);
  agent->gates = &gates;
  host::run_blocking([&]() -> host::Task<void> {

    testing::ServedAgent served(co_await boost::asio::this_coro::executor, *agent, testing::on_io_threads(4));
    const a2a::A2AClient client = served.client();

    // The answers are read on a loop of their own: the test's loop only opens and closes the gates.
    host::testing::LoopThreads readers(1);
    std::vector<testing::StreamedAnswer> answers(2);
    auto first = host::create_task(
        host::run_on(readers.at(0), testing::store_result(testing::stream_message(client, 1, "add"), answers[0])));
    co_await host::wait_for(gates.starting.wait(), 20.0);
    auto second = host::create_task(
        host::run_on(readers.at(0), testing::store_result(testing::stream_message(client, 2, "add again"), answers[1])));
    co_await host::wait_for(gates.second.wait(), 20.0);
    gates.release.set();

    co_await host::wait_for(first.result(), 30.0);
    co_await host::wait_for(second.result(), 30.0);
    for (const auto& answer : answers) EXPECT_EQ(answer.state, a2a::TaskState::completed);
    EXPECT_EQ(agent->starts.load(), 1);
    EXPECT_EQ(adk.invoker->calls().size(), 2u);
    for (const auto& call : adk.invoker->calls()) {
      const std::vector<std::string> names = call.tool_names();
      EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());
    }
    co_await agent->cleanup();
    co_await served.stop();
  }());
}

// Tells when its MCP tools are in through a relaxed flag, which orders nothing between threads:
// what the reader does next is as unordered with the registration as an assembly in a real
// application would be.
class ToolsAddedADKAgent : public GoogleADKAgent {
 public:
  using GoogleADKAgent::GoogleADKAgent;
  std::atomic<bool> added{false};

  host::Task<void> _register_mcp_tools() override {
    co_await GoogleADKAgent::_register_mcp_tools();
    added.store(true, std::memory_order_relaxed);
  }
};

// A coordinator assembled over a served sub-agent just after the sub-agent's first run, on an io
// thread, put its MCP tools into its list: the coordinator takes that list whole, with them.
TEST(GoogleADKAgentConcurrency, CoordinatorAssembledAfterItsServedSubAgentAddedItsMcpTools) {
  testing::QuietLogs quiet;
  namespace ti = tavren_inference;
  ScriptedADK adk;
  adk.invoker->script().set_responder([](std::size_t) { return ti::ScriptedResponse::answer("ok"); });
  mcp::client::testing::PidFile pids("adk-sub-agent-tools");
  auto sub_agent = calculator_with_stdio_server<ToolsAddedADKAgent>(pids);
  const std::size_t given = sub_agent->adk_tools.size();

  std::vector<adk::ToolPtr> taken;
  host::run_blocking([&]() -> host::Task<void> {
    testing::ServedAgent served(co_await boost::asio::this_coro::executor, *sub_agent, testing::on_io_threads(4));
    const a2a::A2AClient client = served.client();
    host::testing::LoopThreads readers(1);
    testing::StreamedAnswer answer;
    auto run = host::create_task(
        host::run_on(readers.at(0), testing::store_result(testing::stream_message(client, 1, "add"), answer)));
    for (int i = 0; i < 20000 && !sub_agent->added.load(std::memory_order_relaxed); ++i) co_await host::sleep(0.001);
    EXPECT_TRUE(sub_agent->added.load(std::memory_order_relaxed));
    GoogleADKAgentOptions parent_options;
    parent_options.name = "coordinator";
    parent_options.model = "scripted-adk";
    parent_options.agents = {sub_agent};
    GoogleADKAgent coordinator(std::move(parent_options));
    taken = std::dynamic_pointer_cast<adk::LlmAgent>(coordinator.adk_native_agent->sub_agents.at(0))->tools;
    co_await host::wait_for(run.result(), 30.0);
    EXPECT_EQ(answer.state, a2a::TaskState::completed);
    co_await sub_agent->cleanup();
    co_await served.stop();
  }());
  EXPECT_GT(taken.size(), given);
  EXPECT_EQ(taken, sub_agent->current_adk_tools());
}

}  // namespace
}  // namespace tavren_agents::agent
