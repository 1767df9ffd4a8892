// A close of an agent's streamable-HTTP sessions that the program makes (the end of a blocking
// run, cleanup()) returns once the DELETE that ends each session has been answered: a server that
// allows one session per client takes the next one's handshake right after it. The runs go from
// the test's thread to the sessions' loop, and the server answers on a thread of its own.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/mcp/testing/delete_watching_server.hpp"
#include "platform/tavren_inference/scripted_lm_invoker.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"
#include "tavren_agents/agent/served_agent_test_support.hpp"

namespace tavren_agents::agent {
namespace {

using tavren_inference::ScriptedResponse;

TEST(McpHttpCloseConcurrency, ACloseReturnsOnceItsSessionsDeleteIsAnswered) {
  testing::QuietLogs quiet;
  for (const bool by_cleanup : {false, true}) {
    SCOPED_TRACE(by_cleanup ? "cleanup() after each arun()" : "each run()'s end");
    // Each DELETE is answered 0.3 s after it came.
    ::mcp::testing::DeleteWatchingServer server({.answer_after = 0.3});
    auto invoker = std::make_shared<tavren_inference::ScriptedLMInvoker>();
    // Each run calls a tool of the server, which opens a session for it.
    invoker->script().set_responder([](std::size_t index) {
      return index % 2 == 0 ? ScriptedResponse::calls({{"call_" + std::to_string(index), "echo", {{"message", "hi"}}}})
                            : ScriptedResponse::answer("done");
    });
    LangGraphReactAgentOptions options;
    options.name = "closing";
    options.model = invoker;
    auto agent = LangGraphReactAgent::create<LangGraphReactAgent>(std::move(options));
    agent->add_mcp_server(host::JsonObject{{"watched", host::JsonObject{{"url", server.url()}, {"transport", "http"}}}});
    for (std::size_t run = 1; run <= 3; ++run) {
      if (by_cleanup) {
        (void)host::run_blocking(agent->arun("go", {}));
        host::run_blocking(agent->cleanup());
      } else {
        (void)agent->run("go");
      }
      EXPECT_EQ(server.sessions_ended(), run);
    }
  }
}

}  // namespace
}  // namespace tavren_agents::agent
