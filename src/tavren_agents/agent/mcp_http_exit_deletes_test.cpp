// The DELETEs that end agents' streamable-HTTP sessions when the program returns from `main` right
// after using them, the agents ending with it: they go out together, so that a server slow to
// answer them holds the exit for one DELETE's bound at the most, and each reaches its server once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/mcp/testing/delete_watching_server.hpp"
#include "platform/tavren_inference/scripted_lm_invoker.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"

namespace tavren_agents::agent {
namespace {

using tavren_inference::ScriptedResponse;

// What the death test's child runs: `count` agents, each with a session of its own to the server
// at `url`, made by a first run; then the agents end, as locals of `main` do when it returns, and
// so does the program.
[[noreturn]] void run_agents_then_return_from_main(const std::string& url, std::size_t count) {
  ::alarm(120);  // a process that does not end is killed, and fails the test instead of hanging it
  {
    std::vector<std::shared_ptr<LangGraphReactAgent>> agents;
    for (std::size_t i = 0; i < count; ++i) {
      auto invoker = std::make_shared<tavren_inference::ScriptedLMInvoker>();
      invoker->script().set_responder([](std::size_t) { return ScriptedResponse::answer("done"); });
      LangGraphReactAgentOptions options;
      options.name = "agent" + std::to_string(i);
      options.model = invoker;
      agents.push_back(LangGraphReactAgent::create<LangGraphReactAgent>(std::move(options)));
      agents.back()->add_mcp_server(host::JsonObject{{"watched", host::JsonObject{{"url", url}, {"transport", "http"}}}});
      (void)host::run_blocking(agents.back()->arun("go", {}));
    }
  }
  std::exit(0);
}

// The server holds each DELETE until those of all the agents are in: sent one after another, each
// would wait out its bound (5 s) first.
TEST(McpHttpExitConcurrencyDeathTest, AnExitsDeletesGoOutTogetherAndReachTheServerOnceEach) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr std::size_t kAgents = 10;
  ::mcp::testing::DeleteWatchingServer server({.together = kAgents});
  // The child (this binary started again, the test with it) talks to the parent's server, whose
  // address it finds set already.
  ::setenv("TAVREN_TEST_EXIT_DELETES_URL", server.url().c_str(), 0);
  const std::string url = std::getenv("TAVREN_TEST_EXIT_DELETES_URL");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EXIT(run_agents_then_return_from_main(url, kAgents), ::testing::ExitedWithCode(0), "");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LT(seconds, 4.0) << "the exit waited for the DELETEs one after another";
  const std::map<std::string, int> deletes = server.deletes_by_session();
  EXPECT_EQ(deletes.size(), kAgents);
  for (const auto& [id, count] : deletes) EXPECT_EQ(count, 1) << id;
  EXPECT_EQ(server.sessions_ended(), kAgents);
  ::unsetenv("TAVREN_TEST_EXIT_DELETES_URL");
}

}  // namespace
}  // namespace tavren_agents::agent
