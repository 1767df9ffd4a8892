// The agents' operations open their own spans once telemetry set-up instrumented them: each run
// of a ReAct agent reaches the loopback collector as its transaction, with what it called nested
// inside; with no DSN nothing is traced.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "net/testing/async_test.hpp"
#include "platform/duvo_core/telemetry/init_telemetry.hpp"
#include "platform/duvo_core/telemetry/testing/loopback_collector.hpp"
#include "tavren_agents/agent/langgraph_react_agent_test_support.hpp"
#include "tavren_agents/sentry/sentry.hpp"

namespace tavren_agents::sentry {
namespace {

namespace telemetry = duvo_core::telemetry;
using host::JsonObject;
using tavren_inference::ScriptedResponse;

struct Transaction {
  std::string name;
  std::string span_id;
  std::vector<std::pair<std::string, std::string>> spans;  // description, parent span id
};

std::vector<Transaction> transactions_of(const telemetry::testing::Envelopes& received) {
  std::vector<Transaction> out;
  for (const JsonObject& t : received.items("transaction")) {
    Transaction entry{std::string(t.at("transaction").as_string()),
                      std::string(t.at("contexts").at("trace").at("span_id").as_string()),
                      {}};
    for (const auto& span : t.at("spans").as_array())
      entry.spans.emplace_back(span.at("description").as_string(), span.at("parent_span_id").as_string());
    out.push_back(std::move(entry));
  }
  return out;
}

class AgentSpansTest : public ::testing::Test {
 protected:
  void TearDown() override {
    telemetry::shutdown_telemetry(0.0);
    telemetry::DuvoFunctionsInstrumentor().uninstrument();
  }
};

TEST_F(AgentSpansTest, RunsAndStreamsOfAReactAgentAreTracedPerTask) {
  std::vector<ScriptedResponse> script(5, ScriptedResponse::answer("hello"));
  auto scripted = agent::testing::make_scripted_agent(std::move(script));
  std::shared_ptr<telemetry::testing::Envelopes> received;
  net::testing::run([&]() -> host::Task<void> {
    telemetry::testing::LoopbackCollector collector(co_await boost::asio::this_coro::executor);
    received = collector.received();
    TelemetrySettings settings;
    settings.SENTRY_DSN = collector.dsn("agentkey");
    std::vector<net::Route> app;
    setup_telemetry(app, settings);

    // A blocking run is refused on a running loop: it runs on a thread of its own while this loop
    // serves the collector.
    std::atomic<bool> ran{false};
    std::string blocking_output;
    std::thread runner([&] {
      try {
        blocking_output = host::to_json_text(scripted.agent->run("one", {}).at("output"));
      } catch (const std::exception& e) {
        blocking_output = e.what();
      }
      ran = true;
    });
    while (!ran) co_await host::sleep(0.005);
    runner.join();
    EXPECT_EQ(blocking_output, "\"hello\"");
    EXPECT_EQ((co_await scripted.agent->arun("two", {})).at("output"), host::Json("hello"));
    auto records = co_await net::testing::collect(scripted.agent->arun_a2a_stream("three", {}));
    EXPECT_FALSE(records.empty());
    // Two runs side by side: each task has its own trace.
    std::vector<host::Task<host::Json>> both;
    both.push_back(scripted.agent->arun("four", {}));
    both.push_back(scripted.agent->arun("five", {}));
    co_await host::gather(std::move(both));

    co_await telemetry::testing::LoopbackCollector::drain(telemetry::current_client());
    co_await collector.stop();
  });

  std::vector<Transaction> transactions = transactions_of(*received);
  std::vector<std::string> names;
  for (const auto& t : transactions) names.push_back(t.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"BaseLangGraphAgent.arun", "BaseLangGraphAgent.arun",
                                             "BaseLangGraphAgent.arun", "BaseLangGraphAgent.arun_a2a_stream",
                                             "BaseLangGraphAgent.run"}));
  for (const auto& t : transactions) {
    for (const auto& [description, parent] : t.spans) EXPECT_NE(description, t.name) << "nested in itself";
    if (t.name != "BaseLangGraphAgent.run") continue;
    // The blocking run's own asynchronous run is its child, in the same trace.
    ASSERT_FALSE(t.spans.empty());
    auto child = std::find_if(t.spans.begin(), t.spans.end(), [](const auto& s) { return s.first == "BaseLangGraphAgent.arun"; });
    ASSERT_NE(child, t.spans.end());
    EXPECT_EQ(child->second, t.span_id);
  }
}

TEST_F(AgentSpansTest, NothingIsTracedWithoutADsn) {
  ::unsetenv("SENTRY_DSN");
  std::vector<net::Route> app;
  setup_telemetry(app, TelemetrySettings::from_environment());
  EXPECT_FALSE(telemetry::current_client());
  EXPECT_FALSE(telemetry::function_traced("BaseLangGraphAgent.arun"));
  auto scripted = agent::testing::make_scripted_agent({ScriptedResponse::answer("hello")});
  EXPECT_FALSE(telemetry::trace_function("BaseLangGraphAgent.arun").active());
  EXPECT_EQ(scripted.agent->run("one", {}).at("output"), host::Json("hello"));
}

}  // namespace
}  // namespace tavren_agents::sentry
