// MCP tools of a graph agent: registered once on the first run from an in-process MCP server,
// replaced (not appended) when the servers change, one bound on the whole start-up, blocking runs
// that overlap on one agent's servers, and runs on several io threads while the tools start again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "tavren_agents/mcp/client/adapter_test_server.hpp"
#include "tavren_agents/mcp/client/client_test_support.hpp"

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

// Each blocking run starts the server on a loop of its own; it closes it before that loop ends,
// and the clean-up afterwards finds nothing left to stop.
TEST(BaseLangGraphAgentMcp, BlockingRunsCloseTheStdioServersTheyStarted) {
  PidFile pids("agent-blocking-runs");
  auto agent = answering_agent("blocking", 2);
  agent->add_mcp_server(host::JsonObject{{"stdio", stdio_settings(pids)}});
  EXPECT_EQ(agent->run("first").at("output"), host::Json("done"));
  ASSERT_EQ(pids.pids().size(), 1u);
  EXPECT_TRUE(all_gone(pids.pids())) << "the first run left its server running";
  EXPECT_EQ(agent->run("second").at("output"), host::Json("done"));
  host::run_blocking(agent->cleanup());
  EXPECT_EQ(pids.pids().size(), 2u);
  EXPECT_TRUE(all_gone(pids.pids()));
}

// A caller's own blocking loop around arun ends with the sessions it started: the agent lets go
// of them while that loop shuts down, so neither the clean-up, a later run nor dropping the agent
// reaches pipes whose loop is gone.
TEST(BaseLangGraphAgentMcp, SessionsOfACallersOwnLoopGoWithIt) {
  PidFile pids("agent-own-loop");
  auto agent = answering_agent("own-loop", 2);
  agent->add_mcp_server(host::JsonObject{{"stdio", stdio_settings(pids)}});
  EXPECT_EQ(host::run_blocking(agent->arun("first", {})).at("output"), host::Json("done"));
  host::run_blocking(agent->cleanup());
  EXPECT_EQ(host::run_blocking(agent->arun("second", {})).at("output"), host::Json("done"));
  agent.reset();
  EXPECT_EQ(pids.pids().size(), 2u);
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
                   "event loop");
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
// threads. A served run is held inside its tool while that loop ends (the agent lets go of its MCP
// client) and another served run starts the tools again, with a new server process (whose
// "whoami" tool describes itself by its process id), and answers. The held run then goes on with
// the graph and tools it started with, not those the restart built.
TEST(BaseLangGraphAgentMcpConcurrency, ServedRunsKeepTheirGraphWhileTheMcpToolsStartAgain) {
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
    // Every call was offered the same names; the restarted run the second server's tools, the
    // others the first server's.
    const std::vector<pid_t> servers = pids.pids();
    EXPECT_EQ(servers.size(), 2u);
    auto described_by = [&servers](std::size_t n) {
      return "Server process " + (n < servers.size() ? std::to_string(servers[n]) : std::string("?"));
    };
    std::vector<std::string> whoami_of_calls;
    for (const auto& call : invoker->calls()) {
      EXPECT_EQ(call.tool_names(), first_tools);
      for (const auto& tool : call.tools)
        if (tool.name == "whoami") whoami_of_calls.push_back(tool.description);
    }
    const std::vector<std::string> expected{described_by(0), described_by(0), described_by(1), described_by(0)};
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
  }
}

// The first blocking run starts the MCP server's session, the second finds it started and calls
// the server's tool; the first run returns while that call is held at the server. The call still
// answers, and the servers are closed once the second run has ended too.
TEST(BaseLangGraphAgentMcpConcurrency, OverlappingBlockingRunsKeepTheServersUntilTheLastEnds) {
  testing::QuietLogs quiet;
  OverlapGates gates;
  ::mcp::FastMCP server("held-tool");
  server.tool("held", "Answers once the test lets it.", host::JsonObject{{"type", "object"}},
              [&gates](host::JsonObject) -> host::Task<::mcp::CallToolResult> {
                gates.second_at_server.set();
                co_await gates.second_go.wait();
                co_return ::mcp::CallToolResult::text("released");
              });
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
  options.tools = {testing::async_tool("wait_for_second", [&gates](host::JsonObject, const langchain_core::RunnableConfig&) {
    return [](OverlapGates* g) -> host::Task<langchain_core::ToolOutput> {
      g->first_in_tool.set();
      co_await g->first_go.wait();
      co_return langchain_core::ToolOutput("went");
    }(&gates);
  })};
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
  // The last run closed the session and let the client go: the next run starts afresh.
  EXPECT_EQ(agent->current_mcp_client(), nullptr);
}

}  // namespace
}  // namespace tavren_agents::agent
