// The DELETEs that end agents' streamable-HTTP sessions when the program returns from `main` right
// after using them, the agents ending with it: they go out together, so that a server slow to
// answer them holds the exit for one DELETE's bound at the most, and each reaches its server once;
// an exit that waits for them longer than a moment says once what it waits for.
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

// The DELETEs of agents ended as main returns go out together. A server that holds each one until
// those of all the agents are in answers them at once; one that holds them past their bound (5 s)
// holds the exit for that bound once, not once per agent, and the exit says once what it waits for.
// Either way each DELETE reaches the server once.
TEST(McpHttpExitConcurrencyDeathTest, AnExitsDeletesGoOutTogetherAndReachTheServerOnceEach) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* what;
    std::size_t agents;
    bool held;  // past the DELETEs' bound, rather than answered once all are in
    std::string waits;  // what the exit says it waits for
  };
  const std::string waits = "The program's exit waits for the ";
  const std::vector<Row> rows{
      {"10 agents, answered once all are in", 10, false, ""},
      {"10 agents, held past their bound", 10, true, "DELETEs that end 10 sessions, 5 s at the most: "},
      {"50 agents, held past their bound", 50, true, "DELETEs that end 50 sessions, 5 s at the most: "},
      {"one agent, held past its bound", 1, true, "DELETE that ends 1 session, 5 s at the most: "},
  };
  for (std::size_t n = 0; n < rows.size(); ++n) {
    const Row& row = rows[n];
    SCOPED_TRACE(row.what);
    ::mcp::testing::DeleteWatchingServer server({.together = row.held ? row.agents + 1 : row.agents});
    // The child (this binary started again, the test with it) talks to the parent's server, whose
    // address it finds set already: each row names it under a variable of its own.
    const std::string variable = "TAVREN_TEST_EXIT_DELETES_URL_" + std::to_string(n);
    ::setenv(variable.c_str(), server.url().c_str(), 0);
    const std::string url = std::getenv(variable.c_str());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EXIT(run_agents_then_return_from_main(url, row.agents), ::testing::ExitedWithCode(0),
                ::mcp::testing::says(row.held ? waits + row.waits + url : waits, row.held ? 1 : 0));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (row.held) {
      EXPECT_GE(seconds, 4.5) << "the DELETEs were not held";
      EXPECT_LT(seconds, 8.0) << "the exit waited for the DELETEs one after another";
    } else {
      EXPECT_LT(seconds, 4.0) << "the exit waited for the DELETEs one after another";
    }
    const std::map<std::string, int> deletes = server.deletes_by_session();
    EXPECT_EQ(deletes.size(), row.agents);
    for (const auto& [id, count] : deletes) EXPECT_EQ(count, 1) << id;
    EXPECT_EQ(server.sessions_ended(), row.held ? 0 : row.agents);
    ::unsetenv(variable.c_str());
  }
}

}  // namespace
}  // namespace tavren_agents::agent
