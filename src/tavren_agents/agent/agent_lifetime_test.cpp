// An agent whose caller lets go of it right after starting a run lives until that run ends: every
// asynchronous entry point of every agent kind answers, and the agent is freed afterwards (ASan
// reports a run that reaches a freed agent).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/pyformat.hpp"
#include "net/testing/async_test.hpp"
#include "tavren_agents/agent/google_adk_agent_test_support.hpp"
#include "tavren_agents/agent/langflow_agent.hpp"
#include "tavren_agents/agent/langgraph_react_agent_test_support.hpp"
#include "tavren_agents/clients/langflow/testing/fake_langflow_server.hpp"
#include "tavren_agents/clients/langflow/testing/langflow_test_support.hpp"

namespace tavren_agents::agent {
namespace {

using clients::langflow::testing::FakeLangflowServer;

constexpr std::string_view kAnswer = "The sum is 5.";

enum class Entry { arun, arun_stream, arun_a2a_stream };

// Starts `entry` on the agent and drops the only reference to it at once, then reads the call to
// its end: everything the call gave, printed.
host::Task<std::string> start_then_let_go(std::shared_ptr<BaseAgent> agent, Entry entry) {
  std::string seen;
  if (entry == Entry::arun) {
    host::Task<host::Json> run = agent->arun("What is 2 + 3?", {});
    agent.reset();
    seen = host::py_str(co_await std::move(run));
  } else if (entry == Entry::arun_stream) {
    host::AsyncGenerator<host::Json> stream = agent->arun_stream("What is 2 + 3?", {});
    agent.reset();
    while (std::optional<host::Json> item = co_await stream.next()) seen += host::py_str(*item) + "\n";
  } else {
    host::AsyncGenerator<host::JsonObject> stream = agent->arun_a2a_stream("What is 2 + 3?", {});
    agent.reset();
    while (std::optional<host::JsonObject> item = co_await stream.next()) seen += host::py_str(host::Json(*item)) + "\n";
  }
  co_return seen;
}

struct AgentKind {
  std::string_view name;
  // The agent, with whatever serves its model for the call kept in `keep`.
  std::function<std::shared_ptr<BaseAgent>(FakeLangflowServer&, std::shared_ptr<void>& keep)> make;
};

std::shared_ptr<BaseAgent> react_agent(FakeLangflowServer&, std::shared_ptr<void>& keep) {
  auto scripted = testing::make_scripted_agent({testing::ti::ScriptedResponse::streamed({std::string(kAnswer)})});
  keep = scripted.invoker;
  return scripted.agent;
}

std::shared_ptr<BaseAgent> adk_agent(FakeLangflowServer&, std::shared_ptr<void>& keep) {
  auto adk = std::make_shared<testing::ScriptedADK>(testing::add_script(std::string(kAnswer)));
  keep = adk;
  return adk->make_agent();
}

std::shared_ptr<BaseAgent> langflow_agent(FakeLangflowServer& server, std::shared_ptr<void>&) {
  server.run_reply.body = FakeLangflowServer::run_answer(std::string(kAnswer));
  server.stream_lines = {FakeLangflowServer::message_line(std::string(kAnswer)), FakeLangflowServer::end_line()};
  LangflowAgentOptions options;
  options.name = "flow";
  options.flow_id = "flow-1";
  options.base_url = server.base_url();
  options.api_key = "key";
  return std::make_shared<LangflowAgent>(std::move(options));
}

TEST(AgentLifetime, AnAgentLetGoOfRightAfterTheCallLivesUntilTheCallEnds) {
  const AgentKind kinds[] = {{"react", react_agent}, {"google_adk", adk_agent}, {"langflow", langflow_agent}};
  const std::pair<Entry, std::string_view> entries[] = {
      {Entry::arun, "arun"}, {Entry::arun_stream, "arun_stream"}, {Entry::arun_a2a_stream, "arun_a2a_stream"}};
  clients::langflow::testing::with_server([&](FakeLangflowServer& server) -> host::Task<void> {
    for (const AgentKind& kind : kinds) {
      for (const auto& [entry, entry_name] : entries) {
        SCOPED_TRACE(std::string(kind.name) + " " + std::string(entry_name));
        std::shared_ptr<void> keep;
        std::shared_ptr<BaseAgent> agent = kind.make(server, keep);
        const std::weak_ptr<BaseAgent> watch = agent;
        const std::string seen = co_await start_then_let_go(std::move(agent), entry);
        EXPECT_NE(seen.find(kAnswer), std::string::npos) << seen;
        // A graph agent's stream leaves the end of its run (the memory save, the emitter's close)
        // to a task of its own, which lets go of the agent a moment after the last item.
        for (int tick = 0; tick < 200 && !watch.expired(); ++tick) co_await host::sleep(0.01);
        EXPECT_TRUE(watch.expired());
      }
    }
  });
}

}  // namespace
}  // namespace tavren_agents::agent
