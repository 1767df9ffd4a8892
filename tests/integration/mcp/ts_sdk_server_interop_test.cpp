// Our agents against the official TypeScript SDK's MCP server over streamable HTTP: a tool that
// outlasts the "timeout" setting on a server that answers calls with JSON once they are done, and
// runs one after another against a server that allows one session at a time and answers its
// DELETEs late.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "net/http_client.hpp"
#include "peers.hpp"
#include "platform/mcp/testing/async_test.hpp"
#include "platform/tavren_inference/scripted_lm_invoker.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"

namespace {

using mcp::testing::run_async;
using tavren_inference::ScriptedResponse;

// The SDK's server as ts_streamable_server.mjs sets it up with `options`.
host::Task<mcp_interop::ListeningPeer> start_ts_streamable_server(host::JsonObject options) {
  mcp::ProcessOptions p;
  p.command = NODE_PROGRAM;
  p.args = {"--import", "file://" MCP_PEER_SCRIPTS "/loopback.mjs", MCP_PEER_SCRIPTS "/ts_streamable_server.mjs",
            host::to_json_text(options)};
  p.cwd = MCP_PEERS_DIR;
  co_return co_await mcp_interop::start_listening(std::move(p));
}

// An agent whose model calls `tool` at the start of each run and then answers "done".
std::shared_ptr<tavren_agents::agent::LangGraphReactAgent> agent_calling(
    const std::string& tool, const std::shared_ptr<tavren_inference::ScriptedLMInvoker>& invoker) {
  invoker->script().set_responder([tool](std::size_t index) {
    return index % 2 == 0 ? ScriptedResponse::calls({{"call_" + std::to_string(index), tool, {}}})
                          : ScriptedResponse::answer("done");
  });
  tavren_agents::agent::LangGraphReactAgentOptions options;
  options.name = "caller";
  options.model = invoker;
  return tavren_agents::agent::LangGraphReactAgent::create<tavren_agents::agent::LangGraphReactAgent>(std::move(options));
}

// The tool results the model read, one per run: the last of each answer's messages.
std::vector<std::string> tool_results_read(const tavren_inference::ScriptedLMInvoker& invoker) {
  std::vector<std::string> out;
  const auto calls = invoker.calls();
  for (std::size_t i = 1; i < calls.size(); i += 2) {
    std::string last = "(none)";
    for (const auto& message : calls[i].messages)
      for (const auto& result : message.tool_results())
        last = result.output.is_string() ? std::string(result.output.as_string()) : host::to_json_text(result.output);
    out.push_back(last);
  }
  return out;
}

class TsSdkServerInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mcp_interop::peers_installed()) GTEST_FAIL() << "npm peers missing: run scripts/setup";
  }
};

// The server sends the head of a JSON answer only once the tool is done: the wait for it is a
// read, bounded by `sse_read_timeout`, not by the "timeout" setting.
TEST_F(TsSdkServerInterop, AJsonAnsweredToolThatOutlastsTheTimeoutSettingIsAnsweredThroughAnAgent) {
  run_async([]() -> host::Task<void> {
    host::JsonObject json_answers{{"json", true}, {"slowSeconds", 3}};
    auto peer = co_await start_ts_streamable_server(std::move(json_answers));
    auto invoker = std::make_shared<tavren_inference::ScriptedLMInvoker>();
    auto agent = agent_calling("slow", invoker);
    agent->add_mcp_server(
        host::JsonObject{{"ts", host::JsonObject{{"url", peer.url("/mcp")}, {"transport", "http"}, {"timeout", 1}}}});
    host::Json answer = co_await host::wait_for(agent->arun("go", {}), 30.0);
    EXPECT_EQ(answer.at("output"), host::Json("done"));
    EXPECT_EQ(tool_results_read(*invoker), std::vector<std::string>{"slept 3 s"});
    co_await agent->cleanup();
  });
}

// Each run() closes the agent's sessions at its end. A server that allows one session refuses the
// next run's handshake while the last session's DELETE is on its way: the run's end waits for it.
TEST_F(TsSdkServerInterop, RunsInARowAgainstAServerThatAllowsOneSessionAreNeverRefused) {
  run_async([]() -> host::Task<void> {
    host::JsonObject one_session{{"oneSession", true}, {"deleteDelayMs", 200}};
    auto peer = co_await start_ts_streamable_server(std::move(one_session));
    auto invoker = std::make_shared<tavren_inference::ScriptedLMInvoker>();
    auto agent = agent_calling("quick", invoker);
    agent->add_mcp_server(host::JsonObject{{"ts", host::JsonObject{{"url", peer.url("/mcp")}, {"transport", "http"}}}});
    constexpr int kRuns = 5;
    std::vector<std::string> outputs;
    for (int run = 0; run < kRuns; ++run) {
      // A blocking run, as a program's main makes it: on a thread that runs no loop.
      outputs.push_back(co_await host::to_thread([&agent]() -> std::string {
        try {
          return host::to_json_text(agent->run("go").at("output"));
        } catch (const std::exception& e) {
          return e.what();
        }
      }));
    }
    EXPECT_EQ(outputs, std::vector<std::string>(kRuns, "\"done\""));
    EXPECT_EQ(tool_results_read(*invoker), std::vector<std::string>(kRuns, "quick answer"));
    net::Response stats = co_await net::HttpClient().get(peer.url("/stats"));
    const host::Json seen = host::parse_json(stats.body);
    EXPECT_EQ(seen.at("refused"), host::Json(0)) << stats.body;
    EXPECT_EQ(seen.at("handshakes"), host::Json(kRuns)) << stats.body;
    EXPECT_EQ(seen.at("deletes"), host::Json(kRuns)) << stats.body;
  });
}

}  // namespace
