// MCP tools of a graph agent: registered once on the first run from an in-process MCP server,
// replaced (not appended) when the servers change, one bound on the whole start-up, blocking runs
// that overlap on one agent's servers, runs on several io threads while the tools start again,
// and tools the application starts before the runs and marks to have their outputs stored.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "host/task.hpp"
#include "host/testing/loop_threads.hpp"
#include "host/timefmt.hpp"
#include "net/http_server.hpp"
#include "net/testing/async_test.hpp"
#include "platform/a2a/client.hpp"
#include "platform/mcp/fast_mcp.hpp"
#include "platform/langchain_core/structured_tool.hpp"
#include "tavren_agents/agent/base_agent_test_support.hpp"
#include "tavren_agents/agent/base_langgraph_agent.hpp"
#include "tavren_agents/agent/base_langgraph_agent_test_support.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"
#include "tavren_agents/agent/langgraph_react_agent_test_support.hpp"
#include "tavren_agents/agent/served_agent_test_support.hpp"
#include "tavren_agents/mcp/client/testing/adapter_test_server.hpp"
#include "tavren_agents/mcp/client/client_test_support.hpp"
#include "tavren_agents/mcp/client/testing/held_handshake_server.hpp"
#include "tavren_agents/mcp/client/sessions_loop.hpp"

MCP_TESTING_SELF_SERVER();

namespace tavren_agents::agent {
namespace {

using mcp::client::testing::PidFile;
using mcp::client::testing::process_gone;

using tavren_inference::ScriptedResponse;
using testing::AgentLogCapture;
using testing::agent_options;
using testing::names_of;
using testing::OneNodeAgent;

host::JsonObject server_settings(std::uint16_t port) {
  return host::JsonObject{{"url", "http://127.0.0.1:" + std::to_string(port)},
                          {"transport", "streamable-http"},
                          {"max_retries", 1}};
}

std::shared_ptr<OneNodeAgent> answering_agent(std::string name, std::size_t answers) {
  std::vector<ScriptedResponse> script(answers, ScriptedResponse::answer("done"));
  auto options = agent_options(std::move(name), testing::scripted_invoker(std::move(script)));
  options.tools = {langchain_core::tool("local", "A local tool.", langchain_core::make_args_schema({}),
                                        [](host::JsonObject) { return host::Json("ok"); })};
  return BaseLangGraphAgent::create<OneNodeAgent>(std::move(options));
}

TEST(BaseLangGraphAgentMcp, ServerToolsJoinTheGraphOnceOnTheFirstRun) {
  AgentLogCapture logs;
  auto agent = answering_agent("mcp-user", 3);
  host::run_blocking([](std::shared_ptr<OneNodeAgent> a) -> host::Task<void> {
    auto server = co_await mcp::client::testing::AdapterTestServer::start();
    host::JsonObject servers{{"adapter", server_settings(server->port)}};
    a->add_mcp_server(servers);
    EXPECT_NE(a->mcp_client, nullptr);
    EXPECT_TRUE(a->mcp_tools.empty());  // nothing connects before a run

    (void)co_await a->arun("first", {});
    const std::vector<std::string> mcp_names = names_of(a->mcp_tools);
    EXPECT_EQ(mcp_names.size(), 5u);
    EXPECT_EQ(a->define_graph_calls, 2);  // construction, then the MCP tools
    std::vector<std::string> expected{"local"};
    expected.insert(expected.end(), mcp_names.begin(), mcp_names.end());
    EXPECT_EQ(names_of(a->resolved_tools), expected);
    EXPECT_EQ(a->built_tool_names.back(), expected);

    (void)co_await a->arun("second", {});
    EXPECT_EQ(a->define_graph_calls, 2);

    // New servers mean a new client; its tools replace those of the released one.
    host::JsonObject renamed{{"adapter-again", server_settings(server->port)}};
    a->set_mcp_config(renamed);
    (void)co_await a->arun("third", {});
    EXPECT_EQ(names_of(a->mcp_tools), mcp_names);
    EXPECT_EQ(a->resolved_tools.size(), 1 + mcp_names.size());

    co_await a->cleanup();
    co_await server->stop();
  }(agent));
  EXPECT_EQ(logs.count("Agent 'mcp-user': Added 5 persistent MCP tools to graph."), 2u);
  EXPECT_EQ(logs.count("Agent 'mcp-user': Initializing MCP tools with persistent sessions."), 2u);
}

TEST(BaseLangGraphAgentMcp, OneBoundCoversTheWholeStartUp) {
  AgentLogCapture logs;
  auto agent = answering_agent("mcp-silent", 1);
  agent->_mcp_init_timeout_seconds = 0.3;
  host::run_blocking([](std::shared_ptr<OneNodeAgent> a) -> host::Task<void> {
    // A server that takes every request and never answers.
    net::ServerOptions options;
    options.shutdown_timeout = 0.2;
    net::HttpServer silent(co_await boost::asio::this_coro::executor, options);
    auto never = [](net::ServerRequest&) -> host::Task<net::ServerResponse> {
      co_await host::sleep(30);
      co_return net::ServerResponse::text("late");
    };
    silent.add_route(net::Route{"POST", "/mcp", never});
    silent.add_route(net::Route{"GET", "/mcp", never});
    silent.listen();
    host::JsonObject settings = server_settings(silent.port());
    settings["url"] = silent.base_url() + "/mcp";
    host::JsonObject servers{{"silent", settings}};
    a->add_mcp_server(servers);

    const double started = host::monotonic_seconds();
    std::string message;
    try {
      (void)co_await a->arun("hello", {});
    } catch (const host::RuntimeError& e) {
      message = e.what();
    }
    EXPECT_LT(host::monotonic_seconds() - started, 5.0);
    EXPECT_EQ(message,
              "Agent 'mcp-silent': MCP tool initialization failed: Agent 'mcp-silent': MCP initialization timed out "
              "after 0.3 seconds");
    EXPECT_TRUE(a->mcp_tools.empty());
    EXPECT_EQ(a->define_graph_calls, 1);
    EXPECT_FALSE(a->_mcp_tools_initialized);
    co_await a->cleanup();
    co_await silent.stop();
  }(agent));
  EXPECT_EQ(logs.at(host::LogLevel::ERROR), std::vector<std::string>{"Agent 'mcp-silent': MCP initialization timed out"});
}

// A server that ends at once, with what it wrote on its standard error: each layer the failed
// start passes on its way to the run writes its own line, which names that standard error once,
// and the run fails with it.
TEST(BaseLangGraphAgentMcp, AServerThatFailsAtItsStartIsNamedWithItsStandardErrorByEachLayer) {
  const std::string said = "broken-server: no config found";
  tavren_agents::utils::testing::LogCapture everything(
      "tavren_agents", tavren_agents::utils::testing::LogCaptureOptions{.debug = true, .isolate = true});
  auto agent = answering_agent("mcp-broken", 1);
  std::string message;
  host::run_blocking([](std::shared_ptr<OneNodeAgent> a, const std::string& said, std::string& message) -> host::Task<void> {
    host::JsonObject settings{{"command", "sh"}, {"args", host::JsonArray{"-c", "echo '" + said + "' >&2; exit 3"}}};
    a->add_mcp_server(host::JsonObject{{"broken", settings}});
    try {
      (void)co_await a->arun("hello", {});
    } catch (const host::RuntimeError& e) {
      message = e.what();
    }
    co_await a->cleanup();
  }(agent, said, message));
  EXPECT_NE(message.find(said), std::string::npos) << message;
  EXPECT_TRUE(testing::each_begins_in_order_naming_once(
      everything.messages_holding(said),
      {"Failed to initialize session for broken: ",
       "Failed to initialize session for broken: Failed to initialize MCP session for broken: ",
       "Failed to initialize session pool: ", "Failed to initialize BaseMCPClient: ",
       "Agent 'mcp-broken': Failed to initialize persistent MCP tools: ",
       "Agent 'mcp-broken': Failed to initialize MCP tools: "},
      said))
      << ::testing::PrintToString(everything.messages_holding(said));
}

TEST(BaseLangGraphAgentMcp, CleanupWithoutServersDoesNothingAndWithAClientSaysHowItClosed) {
  AgentLogCapture logs;
  auto agent = answering_agent("no-mcp", 1);
  host::run_blocking([](std::shared_ptr<OneNodeAgent> a) -> host::Task<void> {
    (void)co_await a->arun("hello", {});
    co_await a->cleanup();
  }(agent));
  EXPECT_EQ(agent->mcp_client, nullptr);
  EXPECT_TRUE(agent->_mcp_tools_initialized);
  EXPECT_FALSE(logs.contains("MCP client cleanup completed"));

  // With a client, the clean-up says how the client's own went.
  const std::vector<std::pair<std::shared_ptr<mcp::client::BaseMCPClient>, std::string>> clients = {
      {std::make_shared<testing::FakeMCPClient>(tavren_tools::MCPServerMap{}),
       "DEBUG Agent 'no-mcp': MCP client cleanup completed"},
      {std::make_shared<testing::FailingCleanupMCPClient>("refused"),
       "WARNING Agent 'no-mcp': Error during MCP client cleanup: refused"},
  };
  for (const auto& [client, line] : clients) {
    logs.clear();
    agent->mcp_client = client;
    host::run_blocking(agent->cleanup());
    EXPECT_EQ(logs.lines(), std::vector<std::string>{line});
  }
}

// A stdio server that is this test binary, writing its process id to `pids`.
host::JsonObject stdio_settings(const PidFile& pids) {
  auto parameters = ::mcp::testing::self_server_parameters("serve", pids.path());
  host::JsonObject env;
  for (const auto& [key, value] : *parameters.env) env[key] = value;
  return host::JsonObject{{"command", parameters.command}, {"args", host::JsonArray{}}, {"env", std::move(env)}};
}

bool all_gone(const std::vector<pid_t>& pids) {
  for (int i = 0; i < 300; ++i) {
    if (std::all_of(pids.begin(), pids.end(), process_gone)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The last blocking run to end closes the server it started; the next run, which calls no MCP
// tool, opens nothing, and the clean-up afterwards finds nothing left to stop.
TEST(BaseLangGraphAgentMcp, BlockingRunsCloseTheStdioServersTheyStarted) {
  PidFile pids("agent-blocking-runs");
  auto agent = answering_agent("blocking", 2);
  agent->add_mcp_server(host::JsonObject{{"stdio", stdio_settings(pids)}});
  EXPECT_EQ(agent->run("first").at("output"), host::Json("done"));
  ASSERT_EQ(pids.pids().size(), 1u);
  EXPECT_TRUE(all_gone(pids.pids())) << "the first run left its server running";
  EXPECT_EQ(agent->run("second").at("output"), host::Json("done"));
  host::run_blocking(agent->cleanup());
  EXPECT_EQ(pids.pids().size(), 1u);
  EXPECT_TRUE(all_gone(pids.pids()));
}

// A caller's own blocking loop around arun ends, the sessions it started do not: they live on the
// sessions loop until the clean-up closes them, and dropping the agent closes what a later run
// opened again.
TEST(BaseLangGraphAgentMcp, SessionsOutliveACallersOwnLoopUntilTheCleanup) {
  PidFile pids("agent-own-loop");
  auto agent = answering_agent("own-loop", 2);
  agent->add_mcp_server(host::JsonObject{{"stdio", stdio_settings(pids)}});
  EXPECT_EQ(host::run_blocking(agent->arun("first", {})).at("output"), host::Json("done"));
  ASSERT_EQ(pids.pids().size(), 1u);
  EXPECT_FALSE(process_gone(pids.pids().at(0)));
  EXPECT_EQ(agent->current_mcp_client()->get_session_count(), 1u);
  host::run_blocking(agent->cleanup());
  EXPECT_EQ(agent->current_mcp_client()->get_session_count(), 0u);
  EXPECT_TRUE(all_gone(pids.pids()));
  EXPECT_EQ(host::run_blocking(agent->arun("second", {})).at("output"), host::Json("done"));
  host::run_blocking(agent->current_mcp_client()->initialize());  // opened again, as a tool call would
  EXPECT_EQ(pids.pids().size(), 2u);
  agent.reset();
  EXPECT_TRUE(all_gone(pids.pids()));
}

// An agent that keeps the outputs of its marked tools: its model calls the stdio server's "echo",
// then its own "count_rows" with a reference to echo's output, then answers. `received` is what
// count_rows was handed.
struct StoringAgent {
  std::shared_ptr<LangGraphReactAgent> agent;
  std::shared_ptr<host::Json> received = std::make_shared<host::Json>();
};

StoringAgent storing_agent(const PidFile& pids) {
  StoringAgent out;
  auto invoker = std::make_shared<tavren_inference::ScriptedLMInvoker>(std::vector<ScriptedResponse>{
      ScriptedResponse::calls({{"call_echo", "echo", host::JsonObject{{"message", "5,000 rows"}}}}),
      ScriptedResponse::calls({{"call_count", "count_rows", host::JsonObject{{"data", "$tool_output.call_echo"}}}}),
      ScriptedResponse::answer("counted")});
  LangGraphReactAgentOptions options;
  options.name = "storing";
  options.model = invoker;
  options.tool_output_manager = testing::make_manager();
  options.tools = {testing::text_tool("count_rows", [received = out.received](host::JsonObject args) {
    *received = args.at("data");
    return langchain_core::ToolOutput("5000");
  })};
  out.agent = LangGraphReactAgent::create<LangGraphReactAgent>(std::move(options));
  out.agent->add_mcp_server(host::JsonObject{{"stdio", stdio_settings(pids)}});
  return out;
}

// Marks the started MCP tool "echo" to have its outputs stored; false when there is none.
bool mark_echo_stored(BaseLangGraphAgent& agent) {
  for (const langchain_core::ToolPtr& tool : agent.mcp_tools) {
    if (tool->name != "echo") continue;
    tool->store_final_output = true;
    return true;
  }
  return false;
}

// The application starts the agent's MCP tools before its runs and marks one of them: a later
// tool given a reference to that tool's output gets the stored output, not the reference's text.
// From a plain main (no loop of its own, a blocking run after) and from a coroutine (arun after).
// The start-up's sessions are the runs' (one server process): the end of the blocking call that
// started them does not close them, and the agent's end does.
TEST(BaseLangGraphAgentMcp, ToolsStartedBeforeTheRunsCanBeMarkedToStoreTheirOutputs) {
  testing::QuietLogs quiet;
  for (const bool from_coroutine : {false, true}) {
    SCOPED_TRACE(from_coroutine ? "from a coroutine" : "from a plain main");
    PidFile pids(from_coroutine ? "agent-stored-coroutine" : "agent-stored-main");
    StoringAgent storing = storing_agent(pids);
    host::Json output;
    if (from_coroutine) {
      host::run_blocking([&]() -> host::Task<void> {
        co_await storing.agent->_ensure_mcp_tools_initialized();
        EXPECT_TRUE(mark_echo_stored(*storing.agent));
        output = (co_await storing.agent->arun("count them", {})).at("output");
      }());
      ASSERT_EQ(pids.pids().size(), 1u);
      EXPECT_FALSE(process_gone(pids.pids().at(0))) << "the run's end closed the sessions";
    } else {
      host::run_blocking(storing.agent->_ensure_mcp_tools_initialized());
      ASSERT_EQ(pids.pids().size(), 1u);
      EXPECT_FALSE(process_gone(pids.pids().at(0))) << "the start-up's end closed the sessions";
      EXPECT_EQ(storing.agent->current_mcp_client()->get_session_count(), 1u);
      EXPECT_TRUE(mark_echo_stored(*storing.agent));
      output = storing.agent->run("count them").at("output");
    }
    EXPECT_EQ(output, host::Json("counted"));
    EXPECT_EQ(*storing.received, host::Json("Echo: 5,000 rows"));
    EXPECT_EQ(pids.pids().size(), 1u);
    storing.agent.reset();
    EXPECT_TRUE(all_gone(pids.pids()));
  }
}

// The application starts the MCP tools as a task of their own and lets go of the agent at once:
// the task holds the agent until the tools are started, and the agent's end then stops the server.
TEST(BaseLangGraphAgentMcp, AStartUpRunAsATaskHoldsItsAgentToItsEnd) {
  testing::QuietLogs quiet;
  PidFile pids("agent-start-up-task");
  StoringAgent storing = storing_agent(pids);
  std::weak_ptr<LangGraphReactAgent> watched = storing.agent;
  host::run_blocking([&]() -> host::Task<void> {
    auto start = host::create_task(storing.agent->_ensure_mcp_tools_initialized());
    storing.agent.reset();
    EXPECT_FALSE(watched.expired()) << "nothing holds the agent while its start-up runs";
    co_await start.result();
  }());
  EXPECT_TRUE(watched.expired());
  ASSERT_EQ(pids.pids().size(), 1u);
  EXPECT_TRUE(all_gone(pids.pids()));
}

// On a thread whose loop runs, the blocking run is refused before it starts: waiting there would
// stall the loop, and the MCP sessions it needs live on that very loop.
TEST(BaseLangGraphAgentMcp, BlockingRunOnARunningLoopIsRefused) {
  PidFile pids("agent-run-on-loop");
  auto agent = answering_agent("looped", 2);
  agent->add_mcp_server(host::JsonObject{{"stdio", stdio_settings(pids)}});
  host::run_blocking([](std::shared_ptr<OneNodeAgent> a) -> host::Task<void> {
    (void)co_await a->arun("first", {});  // the server now runs on this loop
    try {
      (void)a->run("second");
      ADD_FAILURE() << "run answered on a running loop";
    } catch (const host::RuntimeError& e) {
      EXPECT_STREQ(e.what(),
                   "Agent 'looped': Error in sync 'run'. Original: a blocking run cannot be called from a running "
                   "event loop: co_await arun() instead");
    }
    (void)co_await a->arun("third", {});  // the refusal took nothing: the script's second answer
    co_await a->cleanup();
  }(agent));
  EXPECT_TRUE(all_gone(pids.pids()));
}

// Where the test holds a served run until another one has started the MCP tools again and
// answered.
struct RestartGates {
  host::AsyncEvent held;  // the first served run is inside its tool
  // Set once the restarted run has answered. A flag that orders nothing: what the held run reads
  // after it stays unordered with the restart's writes, as two served runs' reads and writes are.
  std::atomic<bool> restart_answered{false};
};

host::Task<langchain_core::ToolOutput> hold_until_restarted(RestartGates* gates) {
  gates->held.set();
  while (!gates->restart_answered.load(std::memory_order_relaxed)) co_await host::sleep(0);
  co_return langchain_core::ToolOutput("held");
}

// The agent's MCP tools start on a caller's own loop, then the agent is served on several io
// threads. A served run is held inside its tool while that loop ends and another served run
// answers; the held run then goes on. Both use the one server process the first run started
// (whose "whoami" tool describes itself by its process id): the end of the loop that started it
// takes nothing with it.
TEST(BaseLangGraphAgentMcpConcurrency, ServedRunsKeepTheirMcpToolsWhenTheLoopThatStartedThemEnds) {
  testing::QuietLogs quiet;
  RestartGates gates;
  auto invoker = std::make_shared<tavren_inference::ScriptedLMInvoker>();
  // Calls in order: the caller's run, the first served run (which calls "hold"), the restarted
  // run, the held run again.
  invoker->script().set_responder([](std::size_t index) {
    if (index == 1) return ScriptedResponse::calls({{"call_hold", "hold", {}}});
    return ScriptedResponse::answer("done");
  });
  LangGraphReactAgentOptions options;
  options.name = "restarting";
  options.model = invoker;
  options.tools = {testing::async_tool("hold", [&gates](host::JsonObject, const langchain_core::RunnableConfig&) {
    return hold_until_restarted(&gates);
  })};
  auto agent = LangGraphReactAgent::create<LangGraphReactAgent>(std::move(options));

  // A stdio server: pipes leave the runs' threads unordered, where socket traffic would order them.
  PidFile pids("agent-mcp-restart");
  agent->add_mcp_server(host::JsonObject{{"stdio", stdio_settings(pids)}});
  host::run_blocking([&]() -> host::Task<void> {
    testing::CallerLoop caller;
    host::Json warm;
    co_await host::run_on(caller.executor(), testing::store_result(agent->arun("warm up", {}), warm));
    EXPECT_EQ(warm.at("output"), host::Json("done"));
    const auto first_tools = names_of(agent->resolved_tools);

    testing::ServedAgent served(co_await boost::asio::this_coro::executor, *agent, testing::on_io_threads(4));
    const a2a::A2AClient client = served.client();

    // The answers are read on a loop of their own: the test's loop only opens and closes the gates.
    host::testing::LoopThreads readers(1);
    testing::StreamedAnswer held_answer;
    testing::StreamedAnswer restarted_answer;
    auto held = host::create_task(
        host::run_on(readers.at(0), testing::store_result(testing::stream_message(client, 1, "hold on"), held_answer)));
    co_await host::wait_for(gates.held.wait(), 20.0);
    co_await host::to_thread([&caller] { caller.end(); });
    co_await host::wait_for(
        host::run_on(readers.at(0),
                     testing::store_result(testing::stream_message(client, 2, "start again"), restarted_answer)),
        30.0);
    gates.restart_answered.store(true, std::memory_order_relaxed);
    co_await host::wait_for(held.result(), 30.0);

    EXPECT_EQ(held_answer.state, a2a::TaskState::completed);
    EXPECT_EQ(held_answer.text, "done");
    EXPECT_EQ(restarted_answer.state, a2a::TaskState::completed);
    EXPECT_EQ(restarted_answer.text, "done");
    EXPECT_EQ(names_of(agent->resolved_tools), first_tools);
    // Every call was offered the same names and the one server's tools.
    const std::vector<pid_t> servers = pids.pids();
    EXPECT_EQ(servers.size(), 1u);
    auto described_by = [&servers](std::size_t n) {
      return "Server process " + (n < servers.size() ? std::to_string(servers[n]) : std::string("?"));
    };
    std::vector<std::string> whoami_of_calls;
    for (const auto& call : invoker->calls()) {
      EXPECT_EQ(call.tool_names(), first_tools);
      for (const auto& tool : call.tools)
        if (tool.name == "whoami") whoami_of_calls.push_back(tool.description);
    }
    const std::vector<std::string> expected(4, described_by(0));
    EXPECT_EQ(whoami_of_calls, expected);

    co_await agent->cleanup();
    co_await served.stop();
  }());
}

// Where the test holds two blocking runs of one agent: the first inside a tool of its own until
// the second's MCP tool call has reached the server, that call at the server until the first run
// has returned.
struct OverlapGates {
  host::AsyncEvent first_in_tool;
  host::AsyncEvent first_go;
  host::AsyncEvent first_returned;
  host::AsyncEvent second_at_server;
  host::AsyncEvent second_go;

  void open_all() {
    first_go.set();
    second_go.set();
  }

  // The agent's own tool "wait_for_second": it reports the first run inside it, then answers
  // "went" once first_go is open.
  langchain_core::ToolPtr wait_for_second_tool() {
    return testing::async_tool("wait_for_second", [this](host::JsonObject, const langchain_core::RunnableConfig&) {
      return [](OverlapGates* g) -> host::Task<langchain_core::ToolOutput> {
        g->first_in_tool.set();
        co_await g->first_go.wait();
        co_return langchain_core::ToolOutput("went");
      }(this);
    });
  }

  // The server's tool "held": it reports the call at the server, then answers "released" once
  // second_go is open.
  template <class Server>
  void serve_held_tool(Server& server) {
    server.tool("held", "Answers once the test lets it.", host::JsonObject{{"type", "object"}},
                [this](host::JsonObject) -> host::Task<::mcp::CallToolResult> {
                  second_at_server.set();
                  co_await second_go.wait();
                  co_return ::mcp::CallToolResult::text("released");
                });
  }
};

host::Task<bool> set_within(host::AsyncEvent& event, double seconds) {
  try {
    co_await host::wait_for(event.wait(), seconds);
  } catch (const host::TimeoutError&) {
    co_return false;
  }
  co_return true;
}

// The answer of a blocking run on a thread of its own, or the message of what it raised.
std::string output_or_error(BaseLangGraphAgent& agent, std::string query) {
  try {
    return host::py_str(agent.run(std::move(query)).at("output"));
  } catch (const std::exception& e) {
    return e.what();
  } catch (const host::CancelledError&) {
    return "host::CancelledError out of run()";
  }
}

// The first blocking run starts the MCP server's session, the second finds it started and calls
// the server's tool; the first run returns while that call is held at the server. The call still
// answers, and the servers are closed once the second run has ended too.
TEST(BaseLangGraphAgentMcpConcurrency, OverlappingBlockingRunsKeepTheServersUntilTheLastEnds) {
  testing::QuietLogs quiet;
  OverlapGates gates;
  ::mcp::FastMCP server("held-tool");
  gates.serve_held_tool(server);
  // Calls in order: the first run (its own tool), the second (the server's tool), the first
  // again, the second again.
  auto invoker = std::make_shared<tavren_inference::ScriptedLMInvoker>();
  invoker->script().set_responder([](std::size_t index) {
    if (index == 0) return ScriptedResponse::calls({{"call_wait", "wait_for_second", {}}});
    if (index == 1) return ScriptedResponse::calls({{"call_held", "held", {}}});
    return ScriptedResponse::answer(index == 2 ? "first done" : "second done");
  });
  LangGraphReactAgentOptions options;
  options.name = "overlapping";
  options.model = invoker;
  options.tools = {gates.wait_for_second_tool()};
  auto agent = LangGraphReactAgent::create<LangGraphReactAgent>(std::move(options));

  std::string first_answer;
  std::string second_answer;
  host::run_blocking([&]() -> host::Task<void> {
    host::AsyncEvent listening;
    std::uint16_t port = 0;
    auto serving = host::create_task(server.run_http("streamable-http", "127.0.0.1", 0, [&](std::uint16_t p) {
      port = p;
      listening.set();
    }));
    co_await host::wait_for(listening.wait(), 10.0);
    agent->add_mcp_server(host::JsonObject{{"held", server_settings(port)}});

    std::thread first([&] {
      first_answer = output_or_error(*agent, "first");
      gates.first_returned.set();
    });
    std::thread second;
    if (co_await set_within(gates.first_in_tool, 30.0)) {
      second = std::thread([&] { second_answer = output_or_error(*agent, "second"); });
      EXPECT_TRUE(co_await set_within(gates.second_at_server, 30.0));
      gates.first_go.set();
      EXPECT_TRUE(co_await set_within(gates.first_returned, 30.0)) << "the first run did not return";
    } else {
      ADD_FAILURE() << "the first run never reached its tool";
    }
    gates.open_all();
    co_await host::to_thread([&] {
      first.join();
      if (second.joinable()) second.join();
    });
    serving.cancel();
    try {
      co_await serving.result();
    } catch (const host::CancelledError&) {
    }
  }());
  EXPECT_EQ(first_answer, "first done");
  EXPECT_EQ(second_answer, "second done");
  const auto calls = invoker->calls();
  ASSERT_EQ(calls.size(), 4u);
  std::vector<host::Json> held_results;
  for (const auto& message : calls[3].messages)
    for (const auto& result : message.tool_results()) held_results.push_back(result.output);
  ASSERT_FALSE(held_results.empty());
  EXPECT_EQ(held_results.back(), host::Json("released"));
  // The last run closed the session; the client stays, to open it again on the next call.
  ASSERT_NE(agent->current_mcp_client(), nullptr);
  EXPECT_EQ(agent->current_mcp_client()->get_session_count(), 0u);
}

// How the second of two overlapping runs reaches the agent whose MCP servers it uses.
enum class Overlap {
  two_blocking_runs,
  blocking_and_served,
  coordinators_blocking_runs,
  cleanup_during_the_start,
  served_run_between_calls
};

// A model's call of the stdio server's "echo".
ScriptedResponse echo_call(const char* message) {
  return ScriptedResponse::calls({{"call_echo", "echo", host::JsonObject{{"message", message}}}});
}

// The tool results the model saw in one of its calls.
std::vector<host::Json> tool_results_of(const tavren_inference::ScriptedLMInvoker& invoker, std::size_t call) {
  std::vector<host::Json> out;
  const auto calls = invoker.calls();
  if (call >= calls.size()) return out;
  for (const auto& message : calls[call].messages)
    for (const auto& result : message.tool_results()) out.push_back(result.output);
  return out;
}

// One agent ("worker") has an MCP server over HTTP, whose "held" tool and handshake the test
// holds, and one over stdio. Two runs overlap on it: the first waits in a tool of its own until
// the second's call of "held" has reached the server, and returns while that call is held there;
// the call then answers "released" (and the stdio server's "echo" beside it). Or a clean-up comes
// while the first run's start is held at the handshake, and the run answers all the same. Or a
// served run calls the stdio server's "echo", waits in a tool of its own while a blocking run
// returns, and calls "echo" again: the served run still holds the sessions, so its second call
// finds the same server process, and they close once it has ended. Each case ends with the
// clean-up: no session and no server process is left.
TEST(BaseLangGraphAgentMcpConcurrency, RunsOfEveryKindOverlapOnOneAgentsServers) {
  testing::QuietLogs quiet;
  const std::vector<std::pair<Overlap, std::string>> cases = {
      {Overlap::two_blocking_runs, "two blocking runs"},
      {Overlap::blocking_and_served, "a blocking run and a served run"},
      {Overlap::coordinators_blocking_runs, "a coordinator's two blocking runs"},
      {Overlap::cleanup_during_the_start, "a clean-up during the first start"},
      {Overlap::served_run_between_calls, "a blocking run returning while a served run waits between its calls"},
  };
  for (const auto& [overlap, label] : cases) {
    SCOPED_TRACE(label);
    const Overlap kind = overlap;
    OverlapGates gates;
    mcp::client::testing::HeldHandshakeServer server("held-tool");
    gates.serve_held_tool(server);
    PidFile pids("agent-overlap");
    const std::vector<tavren_inference::ToolCall> mcp_calls = {
        {"call_held", "held", {}}, {"call_echo", "echo", host::JsonObject{{"message", "beside"}}}};
    // The worker's calls in order: the first run (its own tool), the second (the servers' tools),
    // the first again, the second again. A lone run calls the servers' tools, then answers.
    auto invoker = std::make_shared<tavren_inference::ScriptedLMInvoker>();
    invoker->script().set_responder([kind, mcp_calls](std::size_t index) {
      if (kind == Overlap::cleanup_during_the_start)
        return index == 0 ? ScriptedResponse::calls(mcp_calls) : ScriptedResponse::answer("first done");
      // The served run: "echo", its own tool, then (after the blocking run's one answer) "echo" again.
      if (kind == Overlap::served_run_between_calls) {
        if (index == 0) return echo_call("before");
        if (index == 1) return ScriptedResponse::calls({{"call_wait", "wait_for_second", {}}});
        if (index == 2) return ScriptedResponse::answer("first done");
        if (index == 3) return echo_call("after");
        return ScriptedResponse::answer("second done");
      }
      if (index == 0) return ScriptedResponse::calls({{"call_wait", "wait_for_second", {}}});
      if (index == 1) return ScriptedResponse::calls(mcp_calls);
      return ScriptedResponse::answer(index == 2 ? "first done" : "second done");
    });
    LangGraphReactAgentOptions options;
    options.name = "worker";
    options.description = "Does the work.";
    options.model = invoker;
    options.tools = {gates.wait_for_second_tool()};
    auto worker = LangGraphReactAgent::create<LangGraphReactAgent>(std::move(options));
    // The coordinator delegates each of its runs to the worker, then answers.
    std::shared_ptr<LangGraphReactAgent> coordinator;
    if (kind == Overlap::coordinators_blocking_runs) {
      auto delegating = std::make_shared<tavren_inference::ScriptedLMInvoker>();
      delegating->script().set_responder([](std::size_t index) {
        if (index < 2) return ScriptedResponse::calls({{"call_worker", "delegate_to_worker", host::JsonObject{{"query", "work"}}}});
        return ScriptedResponse::answer(index == 2 ? "first done" : "second done");
      });
      LangGraphReactAgentOptions coordinating;
      coordinating.name = "coordinator";
      coordinating.model = delegating;
      coordinating.agents = {worker};
      coordinator = LangGraphReactAgent::create<LangGraphReactAgent>(std::move(coordinating));
    }
    LangGraphReactAgent& called = coordinator ? *coordinator : *worker;

    std::string first_answer;
    std::string second_answer;
    host::run_blocking([&]() -> host::Task<void> {
      co_await server.start();
      worker->add_mcp_server(
          host::JsonObject{{"held", server_settings(server.port())}, {"stdio", stdio_settings(pids)}});
      if (kind == Overlap::cleanup_during_the_start) {
        server.hold = true;
        gates.open_all();
        std::thread first([&] {
          first_answer = output_or_error(called, "first");
          gates.first_returned.set();
        });
        EXPECT_TRUE(co_await set_within(server.reached, 30.0));
        auto cleaning = host::create_task(worker->cleanup());
        // Two round trips through the sessions loop: the clean-up has reached it and waits there.
        for (int i = 0; i < 2; ++i) co_await host::run_on(mcp::client::sessions_loop(), []() -> host::Task<void> { co_return; }());
        server.open.set();
        co_await host::wait_for(cleaning.result(), 30.0);
        EXPECT_TRUE(co_await set_within(gates.first_returned, 30.0));
        co_await host::to_thread([&] { first.join(); });
        second_answer = "second done";  // there is no second run
      } else if (kind == Overlap::served_run_between_calls) {
        testing::ServedAgent served(co_await boost::asio::this_coro::executor, *worker, testing::on_io_threads(2));
        host::testing::LoopThreads readers(1);
        testing::StreamedAnswer served_answer;
        auto serving = host::create_task(host::run_on(
            readers.at(0), testing::store_result(testing::stream_message(served.client(), 1, "second"), served_answer)));
        if (co_await set_within(gates.first_in_tool, 30.0)) {
          co_await host::to_thread([&] { first_answer = output_or_error(*worker, "first"); });
        } else {
          ADD_FAILURE() << "the served run never reached its tool";
        }
        gates.open_all();
        co_await host::wait_for(serving.result(), 30.0);
        EXPECT_EQ(served_answer.state, a2a::TaskState::completed);
        second_answer = served_answer.text;
        EXPECT_EQ(tool_results_of(*invoker, 4),
                  (std::vector<host::Json>{host::Json("Echo: before"), host::Json("went"), host::Json("Echo: after")}));
        EXPECT_EQ(pids.pids().size(), 1u) << "the served run's second call started its server again";
        // The sessions close once the served run, the last to hold them, has ended.
        const auto client = worker->current_mcp_client();
        for (int i = 0; i < 300 && client->get_session_count() > 0; ++i) co_await host::sleep(0.01);
        EXPECT_EQ(client->get_session_count(), 0u);
        co_await served.stop();
      } else {
        std::optional<testing::ServedAgent> served;
        host::testing::LoopThreads readers(1);
        testing::StreamedAnswer served_answer;
        if (kind == Overlap::blocking_and_served)
          served.emplace(co_await boost::asio::this_coro::executor, *worker, testing::on_io_threads(2));
        std::thread first([&] {
          first_answer = output_or_error(called, "first");
          gates.first_returned.set();
        });
        std::thread second;
        std::optional<host::TaskHandle<void>> serving;
        if (co_await set_within(gates.first_in_tool, 30.0)) {
          if (served) {
            serving = host::create_task(host::run_on(
                readers.at(0), testing::store_result(testing::stream_message(served->client(), 1, "second"), served_answer)));
          } else {
            second = std::thread([&] { second_answer = output_or_error(called, "second"); });
          }
          EXPECT_TRUE(co_await set_within(gates.second_at_server, 30.0));
          gates.first_go.set();
          EXPECT_TRUE(co_await set_within(gates.first_returned, 30.0)) << "the first run did not return";
        } else {
          ADD_FAILURE() << "the first run never reached its tool";
        }
        gates.open_all();
        co_await host::to_thread([&] {
          first.join();
          if (second.joinable()) second.join();
        });
        if (serving) {
          co_await host::wait_for(serving->result(), 30.0);
          EXPECT_EQ(served_answer.state, a2a::TaskState::completed);
          second_answer = served_answer.text;
        }
        if (served) co_await served->stop();
      }
      if (coordinator) co_await coordinator->cleanup();
      co_await worker->cleanup();
      co_await server.stop();
    }());
    EXPECT_EQ(first_answer, "first done");
    EXPECT_EQ(second_answer, "second done");
    if (kind != Overlap::served_run_between_calls) {
      const std::size_t after_servers = kind == Overlap::cleanup_during_the_start ? 1 : 3;
      std::vector<host::Json> results = tool_results_of(*invoker, after_servers);
      std::sort(results.begin(), results.end(),
                [](const host::Json& a, const host::Json& b) { return host::py_str(a) > host::py_str(b); });
      EXPECT_EQ(results, (std::vector<host::Json>{host::Json("released"), host::Json("Echo: beside")}));
    }
    const auto client = worker->current_mcp_client();
    EXPECT_TRUE(!client || client->get_session_count() == 0u);
    EXPECT_FALSE(pids.pids().empty());
    EXPECT_TRUE(all_gone(pids.pids()));
  }
}

// A tool that raises a cancellation inside a blocking run: its caller, which cannot have cancelled
// the run, gets an ordinary error.
TEST(BaseLangGraphAgentMcp, ACancellationInsideABlockingRunReachesItsCallerAsAnError) {
  testing::QuietLogs quiet;
  auto invoker = std::make_shared<tavren_inference::ScriptedLMInvoker>();
  invoker->script().set_responder([](std::size_t) { return ScriptedResponse::calls({{"call_stop", "stop", {}}}); });
  LangGraphReactAgentOptions options;
  options.name = "cancelling";
  options.model = invoker;
  options.tools = {testing::async_tool("stop", [](host::JsonObject, const langchain_core::RunnableConfig&) {
    return []() -> host::Task<langchain_core::ToolOutput> {
      throw host::CancelledError();
      co_return langchain_core::ToolOutput("never");
    }();
  })};
  auto agent = LangGraphReactAgent::create<LangGraphReactAgent>(std::move(options));
  EXPECT_EQ(output_or_error(*agent, "go"), "Agent 'cancelling': Error in sync 'run'. Original: the run was cancelled");
}

// The sessions were started on a loop that goes on running; the clean-up awaited on another loop
// returns once they are closed, and says it completed only then.
TEST(BaseLangGraphAgentMcpConcurrency, ACleanupFromAnotherLoopReturnsOnceTheSessionsAreClosed) {
  AgentLogCapture logs;
  PidFile pids("agent-cleanup-elsewhere");
  auto agent = answering_agent("elsewhere", 1);
  agent->add_mcp_server(host::JsonObject{{"stdio", stdio_settings(pids)}});
  host::testing::LoopThreads starter(1);
  host::run_blocking([&]() -> host::Task<void> {
    host::Json answer;
    co_await host::run_on(starter.at(0), testing::store_result(agent->arun("start", {}), answer));
    EXPECT_EQ(answer.at("output"), host::Json("done"));
    EXPECT_EQ(agent->current_mcp_client()->get_session_count(), 1u);
    co_await agent->cleanup();
    EXPECT_EQ(agent->current_mcp_client()->get_session_count(), 0u);
    EXPECT_TRUE(logs.contains("MCP client cleanup completed"));
  }());
  ASSERT_EQ(pids.pids().size(), 1u);
  EXPECT_TRUE(process_gone(pids.pids().at(0)));
}

// A clean-up that can only leave its request with a start held at a server's handshake does not
// say the client's clean-up completed; the start then fails, having closed what it opened.
TEST(BaseLangGraphAgentMcp, ACleanupLeftWithAHeldStartIsNotReportedAsCompleted) {
  AgentLogCapture logs;
  auto agent = answering_agent("held-start", 1);
  host::run_blocking([&]() -> host::Task<void> {
    mcp::client::testing::HeldHandshakeServer server("held");
    co_await server.start();
    server.hold = true;
    agent->add_mcp_server(host::JsonObject{{"held", server_settings(server.port())}});
    agent->current_mcp_client()->CLEANUP_WAIT_SECONDS = 0.05;
    auto running = host::create_task(agent->arun("start", {}));
    EXPECT_TRUE(co_await set_within(server.reached, 30.0));
    co_await agent->cleanup();
    EXPECT_FALSE(logs.contains("MCP client cleanup completed"));
    const std::vector<std::string> lines = logs.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "WARNING Agent 'held-start': Error during MCP client cleanup: the MCP client's initialization is "
                        "still under way; it closes its sessions when it ends"),
              lines.end());
    server.open.set();
    std::string message;
    try {
      (void)co_await host::wait_for(running.result(), 30.0);
    } catch (const host::RuntimeError& e) {
      message = e.what();
    }
    EXPECT_NE(message.find("BaseMCPClient was cleaned up during its initialization"), std::string::npos) << message;
    EXPECT_EQ(agent->current_mcp_client()->get_session_count(), 0u);
    co_await server.stop();
  }());
}

// The agent's client is replaced while a run's call of its tool is held at the server: the call
// keeps the old client until it has answered, and the old client's sessions close after it.
TEST(BaseLangGraphAgentMcp, ReplacingTheClientDuringACallLetsTheCallAnswer) {
  testing::QuietLogs quiet;
  OverlapGates gates;
  ::mcp::FastMCP server("held-tool");
  gates.serve_held_tool(server);
  auto invoker = std::make_shared<tavren_inference::ScriptedLMInvoker>();
  invoker->script().set_responder([](std::size_t index) {
    return index == 0 ? ScriptedResponse::calls({{"call_held", "held", {}}}) : ScriptedResponse::answer("done");
  });
  LangGraphReactAgentOptions options;
  options.name = "replacing";
  options.model = invoker;
  auto agent = LangGraphReactAgent::create<LangGraphReactAgent>(std::move(options));
  std::weak_ptr<mcp::client::BaseMCPClient> old_client;
  host::run_blocking([&]() -> host::Task<void> {
    host::AsyncEvent listening;
    std::uint16_t port = 0;
    auto serving = host::create_task(server.run_http("streamable-http", "127.0.0.1", 0, [&](std::uint16_t p) {
      port = p;
      listening.set();
    }));
    co_await host::wait_for(listening.wait(), 10.0);
    agent->add_mcp_server(host::JsonObject{{"held", server_settings(port)}});
    old_client = agent->current_mcp_client();
    auto running = host::create_task(agent->arun("go", {}));
    EXPECT_TRUE(co_await set_within(gates.second_at_server, 30.0));
    agent->set_mcp_config(host::JsonObject{{"again", server_settings(port)}});
    // The replaced client's close has reached the sessions loop before the call is let go.
    for (int i = 0; i < 2; ++i) co_await host::run_on(mcp::client::sessions_loop(), []() -> host::Task<void> { co_return; }());
    gates.second_go.set();
    host::Json answer = co_await host::wait_for(running.result(), 30.0);
    EXPECT_EQ(answer.at("output"), host::Json("done"));
    co_await agent->cleanup();
    serving.cancel();
    try {
      co_await serving.result();
    } catch (const host::CancelledError&) {
    }
  }());
  EXPECT_EQ(tool_results_of(*invoker, 1), std::vector<host::Json>{host::Json("released")});
  // Once the call had answered, the old client closed its sessions, and nothing holds it now.
  for (int i = 0; i < 300 && !old_client.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(old_client.expired());
}


// A ReAct agent whose start-up bound the tests set.
class BoundedReactAgent : public LangGraphReactAgent {
 public:
  explicit BoundedReactAgent(LangGraphReactAgentOptions options) : LangGraphReactAgent(std::move(options)) {}
  using BaseLangGraphAgent::_mcp_init_timeout_seconds;
};

// After a blocking run has closed the sessions, the next run sets them up again inside its first
// MCP call: the agent's start-up bound holds for that set-up too. A server that takes the second
// handshake and never answers it costs that call a time-out, and the run answers within the bound.
TEST(BaseLangGraphAgentMcp, ASetUpAfterTheSessionsClosedIsBoundedByTheStartUpBound) {
  testing::QuietLogs quiet;
  auto invoker = std::make_shared<tavren_inference::ScriptedLMInvoker>();
  invoker->script().set_responder([](std::size_t index) {
    return index % 2 == 0 ? ScriptedResponse::calls({{"call_ping", "ping_held", {}}}) : ScriptedResponse::answer("done");
  });
  LangGraphReactAgentOptions options;
  options.name = "rebound";
  options.model = invoker;
  auto agent = BaseLangGraphAgent::create<BoundedReactAgent>(std::move(options));
  agent->_mcp_init_timeout_seconds = 0.5;
  host::run_blocking([&]() -> host::Task<void> {
    mcp::client::testing::HeldHandshakeServer server("held");
    co_await server.start();
    agent->add_mcp_server(host::JsonObject{{"held", server_settings(server.port())}});
    std::string first;
    co_await host::to_thread([&] { first = output_or_error(*agent, "first"); });
    EXPECT_EQ(first, "done");
    EXPECT_EQ(tool_results_of(*invoker, 1), std::vector<host::Json>{host::Json("pong")});
    EXPECT_EQ(agent->current_mcp_client()->get_session_count(), 0u);  // closed by the blocking run's end

    server.hold = true;
    host::AsyncEvent second_returned;
    std::string second;
    std::thread running([&] {
      second = output_or_error(*agent, "second");
      second_returned.set();
    });
    const double started = host::monotonic_seconds();
    const bool returned = co_await set_within(second_returned, 10.0);
    EXPECT_TRUE(returned) << "the second run's set-up waited on past its bound";
    if (returned) {
      EXPECT_LT(host::monotonic_seconds() - started, 5.0);
    }
    server.open.set();
    co_await host::to_thread([&] { running.join(); });
    EXPECT_EQ(second, "done");
    const std::vector<host::Json> results = tool_results_of(*invoker, 3);
    EXPECT_EQ(results.size(), 1u);
    if (!results.empty()) {
      EXPECT_NE(host::py_str(results.front()).find("timed out after 0.5 seconds"), std::string::npos)
          << host::py_str(results.front());
    }
    co_await agent->cleanup();
    co_await server.stop();
  }());
}

// A run holds the client it started with: the agent's client is replaced while the run waits in
// a tool of its own, and the run's next call of the old client's stdio server finds that server
// still open. Once the run has ended the old client closes, stays closed (a call of one of its
// tools is refused rather than starting its server again) and is freed.
TEST(BaseLangGraphAgentMcpConcurrency, AReplacedClientServesTheRunsHoldingItAndThenClosesForGood) {
  testing::QuietLogs quiet;
  OverlapGates gates;
  auto invoker = std::make_shared<tavren_inference::ScriptedLMInvoker>();
  invoker->script().set_responder([](std::size_t index) {
    if (index == 0) return echo_call("before");
    if (index == 1) return ScriptedResponse::calls({{"call_wait", "wait_for_second", {}}});
    if (index == 2) return echo_call("after");
    return ScriptedResponse::answer("done");
  });
  LangGraphReactAgentOptions options;
  options.name = "replaced";
  options.model = invoker;
  options.tools = {gates.wait_for_second_tool()};
  auto agent = LangGraphReactAgent::create<LangGraphReactAgent>(std::move(options));
  PidFile old_pids("agent-replaced-old");
  PidFile new_pids("agent-replaced-new");
  agent->add_mcp_server(host::JsonObject{{"stdio", stdio_settings(old_pids)}});
  std::shared_ptr<mcp::client::BaseMCPClient> old_client;
  std::vector<langchain_core::ToolPtr> old_tools;
  host::run_blocking([&]() -> host::Task<void> {
    auto running = host::create_task(agent->arun("go", {}));
    if (!co_await set_within(gates.first_in_tool, 30.0)) ADD_FAILURE() << "the run never reached its tool";
    old_client = agent->current_mcp_client();
    old_tools = agent->mcp_tools;
    agent->set_mcp_config(host::JsonObject{{"stdio-again", stdio_settings(new_pids)}});
    // The replaced client's close has reached the sessions loop before the run goes on.
    for (int i = 0; i < 2; ++i) co_await host::run_on(mcp::client::sessions_loop(), []() -> host::Task<void> { co_return; }());
    gates.open_all();
    host::Json answer = co_await host::wait_for(running.result(), 30.0);
    EXPECT_EQ(answer.at("output"), host::Json("done"));
  }());
  EXPECT_EQ(tool_results_of(*invoker, 3),
            (std::vector<host::Json>{host::Json("Echo: before"), host::Json("went"), host::Json("Echo: after")}));
  EXPECT_EQ(old_pids.pids().size(), 1u) << "the run's second call started the old client's server again";
  EXPECT_TRUE(all_gone(old_pids.pids())) << "the old client's server runs on after the run";
  // The run's end hands the close to the sessions loop, which counts the session gone once its
  // server has been reaped: arun does not wait for that.
  for (int i = 0; i < 300 && old_client->get_session_count() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(old_client->get_session_count(), 0u);

  auto echo = std::find_if(old_tools.begin(), old_tools.end(), [](const auto& tool) { return tool->name == "echo"; });
  ASSERT_NE(echo, old_tools.end());
  std::string refusal;
  host::run_blocking([&]() -> host::Task<void> {
    langchain_core::RunnableConfig config;
    host::Json input = host::JsonObject{{"message", "late"}};
    try {
      (void)co_await (*echo)->ainvoke(std::move(input), config);
    } catch (const std::exception& e) {
      refusal = e.what();
    }
  }());
  EXPECT_NE(refusal.find("retired"), std::string::npos) << refusal;
  EXPECT_EQ(old_pids.pids().size(), 1u);
  std::weak_ptr<mcp::client::BaseMCPClient> old_weak = old_client;
  old_client.reset();
  old_tools.clear();
  for (int i = 0; i < 300 && !old_weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(old_weak.expired());
  host::run_blocking(agent->cleanup());
  EXPECT_TRUE(all_gone(new_pids.pids()));
}

// A sub-agent "worker" on `working` with the MCP servers `servers`, and a coordinator whose model
// delegates to it at every other call and answers "coordinated" in between.
struct Coordination {
  std::shared_ptr<LangGraphReactAgent> worker;
  std::shared_ptr<LangGraphReactAgent> coordinator;
  std::shared_ptr<tavren_inference::ScriptedLMInvoker> delegating;
};

Coordination coordinate(std::shared_ptr<tavren_inference::ScriptedLMInvoker> working, host::JsonObject servers) {
  LangGraphReactAgentOptions worker_options;
  worker_options.name = "worker";
  worker_options.description = "Does the work.";
  worker_options.model = std::move(working);
  auto worker = LangGraphReactAgent::create<LangGraphReactAgent>(std::move(worker_options));
  worker->add_mcp_server(std::move(servers));
  auto delegating = std::make_shared<tavren_inference::ScriptedLMInvoker>();
  delegating->script().set_responder([](std::size_t index) {
    if (index % 2 == 0)
      return ScriptedResponse::calls({{"call_worker", "delegate_to_worker", host::JsonObject{{"query", "work"}}}});
    return ScriptedResponse::answer("coordinated");
  });
  LangGraphReactAgentOptions coordinating;
  coordinating.name = "coordinator";
  coordinating.model = delegating;
  coordinating.agents = {worker};
  return {worker, LangGraphReactAgent::create<LangGraphReactAgent>(std::move(coordinating)), delegating};
}

// A coordinator's blocking run delegates to a sub-agent, whose stdio server the delegation starts:
// once the coordinator's run has returned, that server has stopped too.
TEST(BaseLangGraphAgentMcp, ACoordinatorsBlockingRunClosesTheServersOfItsSubAgents) {
  testing::QuietLogs quiet;
  PidFile pids("agent-sub-agent");
  auto working = std::make_shared<tavren_inference::ScriptedLMInvoker>();
  working->script().set_responder([](std::size_t index) {
    if (index % 2 == 0) return echo_call("work");
    return ScriptedResponse::answer("worked");
  });
  auto [worker, coordinator, delegating] = coordinate(working, host::JsonObject{{"stdio", stdio_settings(pids)}});

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("run " + std::to_string(round));
    EXPECT_EQ(output_or_error(*coordinator, "go"), "coordinated");
    const std::vector<host::Json> results = tool_results_of(*working, static_cast<std::size_t>(2 * round + 1));
    EXPECT_TRUE(!results.empty() && results.back() == host::Json("Echo: work"));
    ASSERT_EQ(pids.pids().size(), static_cast<std::size_t>(round + 1));
    EXPECT_TRUE(all_gone({pids.pids().back()})) << "the sub-agent's server runs on after the coordinator's run";
    EXPECT_EQ(worker->current_mcp_client()->get_session_count(), 0u);
  }
  host::run_blocking(coordinator->cleanup());
  host::run_blocking(worker->cleanup());
  EXPECT_TRUE(all_gone(pids.pids()));
}

// The same under a coordinator: after the sub-agent's layers, the delegation's own failure line
// names the server's standard error once; the coordinator's model is answered with the failure.
TEST(BaseLangGraphAgentMcp, ASubAgentsServerThatFailsAtItsStartIsNamedByEachLayerUnderACoordinator) {
  const std::string said = "broken-server: no config found";
  tavren_agents::utils::testing::LogCapture everything(
      "tavren_agents", tavren_agents::utils::testing::LogCaptureOptions{.debug = true, .isolate = true});
  host::JsonObject settings{{"command", "sh"}, {"args", host::JsonArray{"-c", "echo '" + said + "' >&2; exit 3"}}};
  auto [worker, coordinator, delegating] =
      coordinate(std::make_shared<tavren_inference::ScriptedLMInvoker>(), host::JsonObject{{"broken", settings}});
  EXPECT_EQ(output_or_error(*coordinator, "go"), "coordinated");
  const std::vector<host::Json> results = tool_results_of(*delegating, 1);
  EXPECT_TRUE(!results.empty() && host::py_str(results.back()).find(said) != std::string::npos)
      << ::testing::PrintToString(results);
  host::run_blocking(coordinator->cleanup());
  host::run_blocking(worker->cleanup());
  EXPECT_TRUE(testing::each_begins_in_order_naming_once(
      everything.messages_holding(said),
      {"Failed to initialize session for broken: ",
       "Failed to initialize session for broken: Failed to initialize MCP session for broken: ",
       "Failed to initialize session pool: ", "Failed to initialize BaseMCPClient: ",
       "Agent 'worker': Failed to initialize persistent MCP tools: ",
       "Agent 'worker': Failed to initialize MCP tools: ",
       "DelegationToolManager: Error delegating to 'worker': "},
      said))
      << ::testing::PrintToString(everything.messages_holding(said));
}

// How the death test's child leaves its agent at the exit.
enum class AtExit { after_a_blocking_run, after_a_run_on_the_callers_loop, never_destroyed };

// What the death test's child runs: an agent with a stdio server that outlives its input, made
// before the process's first MCP call and kept in a function-local static (or made and never
// destroyed), runs once, then the program calls std::exit.
[[noreturn]] void run_a_kept_agent_and_exit(const std::string& pid_path, AtExit how) {
  ::alarm(20);  // a process that does not end is killed, and fails the test instead of hanging it
  auto make = [&pid_path] {
    auto agent = answering_agent("kept", 1);
    auto parameters = ::mcp::testing::self_server_parameters("linger", pid_path);
    host::JsonObject env;
    for (const auto& [key, value] : *parameters.env) env[key] = value;
    agent->add_mcp_server(host::JsonObject{
        {"stdio", host::JsonObject{{"command", parameters.command}, {"args", host::JsonArray{}}, {"env", std::move(env)}}}});
    return agent;
  };
  if (how == AtExit::never_destroyed) {
    static auto* const leaked = new std::shared_ptr<OneNodeAgent>(make());
    (void)host::run_blocking((*leaked)->arun("once", {}));
    std::exit(0);
  }
  static std::shared_ptr<OneNodeAgent> kept = make();
  if (how == AtExit::after_a_blocking_run)
    (void)kept->run("once");
  else
    (void)host::run_blocking(kept->arun("once", {}));
  std::exit(0);
}

std::vector<pid_t> pids_in(const std::string& path) {
  std::vector<pid_t> out;
  std::ifstream in(path);
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

// An agent kept in a static (or never destroyed) ends with the process: std::exit returns to the
// system with the program's code, and no process the agent started is left behind: neither the
// server nor the helper the server started.
TEST(BaseLangGraphAgentMcpDeathTest, AnAgentKeptInAStaticEndsWithTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child (this binary started again) writes to the parent's files.
  constexpr const char* kPidsEnv = "TAVREN_TEST_STATIC_AGENT_PIDS";
  const std::string base = std::filesystem::temp_directory_path() / ("agent-static-" + std::to_string(::getpid()));
  ::setenv(kPidsEnv, base.c_str(), 0);
  const std::string shared_base = std::getenv(kPidsEnv);
  const std::vector<std::pair<AtExit, std::string>> cases = {
      {AtExit::after_a_blocking_run, "blocking"},
      {AtExit::after_a_run_on_the_callers_loop, "own-loop"},
      {AtExit::never_destroyed, "never-destroyed"},
  };
  for (const auto& [how, label] : cases) {
    SCOPED_TRACE(label);
    const std::string path = shared_base + "-" + label;
    EXPECT_EXIT(run_a_kept_agent_and_exit(path, how), ::testing::ExitedWithCode(0), "");
    const std::vector<pid_t> started = pids_in(path);
    EXPECT_EQ(started.size(), 2u) << "the server and its helper";
    EXPECT_TRUE(all_gone(started)) << "a process the server started outlived the program";
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace tavren_agents::agent
