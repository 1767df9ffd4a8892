/*
 * Runs BaseDuvoTool and small tools derived from it against a fake platform whose replies each
 * test chooses. Most tests build a tool with make_duvo_tool, send it a request and check three
 * things: which data hook ran, what arguments it got and how many calls reached the platform. The
 * platform object must outlive the requests made to it, because the settings hold its address.
 * Asynchronous tests run inside net::testing::run and copy their results to outer variables, which
 * are checked once the loop has ended.
 */
#include "tavren_agents/tools/base_duvo_tools.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/errors.hpp"
#include "net/testing/async_test.hpp"
#include "platform/duvo_connectors/testing/fake_platform.hpp"
#include "tavren_agents/tools/testing/captured_logs.hpp"

namespace tavren_agents::tools {
namespace {

using duvo_connectors::testing::FAKE_API_KEY;
using duvo_connectors::testing::FakeCall;
using duvo_connectors::testing::FakeDuvoPlatform;
using host::Json;
using host::JsonObject;
using host::parse_json;

DuvoToolSettings settings_for(const FakeDuvoPlatform& platform) {
  DuvoToolSettings settings;
  settings.api_base_url = platform.base_url();
  settings.api_key = FAKE_API_KEY;
  // Needed for the probe to happen: without an organisation, a tool that has a connector counts as
  // available and no listing is requested.
  settings.probe_organization = "acme";
  settings.connector_options = duvo_connectors::ConnectorOptions{.timeout = 5.0, .retry_delay = 0.01};
  return settings;
}

// Answers the probe with `probe` and any other endpoint with its input.
FakeDuvoPlatform::Handler probe_answers(FakeDuvoPlatform::Reply probe) {
  // The reply is captured by copy, since the handler is used after this function has returned.
  return [probe](const FakeCall& call) {
    if (call.endpoint == "list_projects") return probe;
    // Echoing the input inside "data" lets a test see that the arguments made the round trip:
    // {"number":7} comes back as [{"number":7}].
    return FakeDuvoPlatform::Reply{200, JsonObject{{"data", host::JsonArray{call.input}}}};
  };
}

// One entry in "data" is enough for the availability check to return true.
const FakeDuvoPlatform::Reply one_project{200, parse_json(R"({"data":[{"id":"p1"}],"meta":{}})")};

// A platform tool as applications write one: its data hook calls its own endpoint.
class PullRequestTool : public BaseDuvoTool {
 public:
  using BaseDuvoTool::BaseDuvoTool;
  // Filled by both data hooks, so it shows what a request delivered whichever way it went.
  // Asynchronous runs write it on a worker thread; read it after the call has been awaited.
  std::vector<ToolArguments> seen;

  Json _get_data_duvo(const ToolArguments& arguments) override {
    seen.push_back(arguments);
    return Json(_duvo_connector->execute_endpoint(value(Action::GITHUB), value(GitHubEndpoint::GET_PULL),
                                                  arguments.kwargs));
  }
  Json _get_data_fallback(const ToolArguments& arguments) override {
    seen.push_back(arguments);
    // Wrapped in "data" because _format_response unwraps that member for platform and fallback
    // results alike.
    return JsonObject{{"data", "unavailable"}};
  }
  Json _format_response(Json data) override { return data.at("data"); }
};

// Overrides the construction step with nothing, so the connector stays null even when the settings
// are complete.
class WithoutConnector : public BaseDuvoTool {
 public:
  using BaseDuvoTool::BaseDuvoTool;
  void _init_duvo_connector() override {}
};

// Can be instantiated because the interface's hooks have bodies that throw instead of being pure
// virtual.
class Unimplemented : public DuvoToolInterface {};

TEST(BaseDuvoTool, ConstructionBuildsTheConnectorFromTheSettings) {
  DuvoToolSettings missing;
  // Must be reset by hand, as the settings start from default constants. The key is given, so the
  // missing address alone causes the error.
  missing.api_base_url = std::nullopt;
  missing.api_key = "k";
  try {
    make_duvo_tool<BaseDuvoTool>(missing);
    ADD_FAILURE() << "built";
  } catch (const host::ValueError& error) {
    EXPECT_STREQ(error.what(), "DUVO_API_BASE_URL and DUVO_API_KEY must be provided");
  }
  FakeDuvoPlatform platform(probe_answers(one_project));
  EXPECT_NE(make_duvo_tool<BaseDuvoTool>(settings_for(platform))->_duvo_connector, nullptr);
  EXPECT_EQ(platform.call_count(), 0u);  // no platform call at construction
}

TEST(BaseDuvoTool, ProbesBeforeEveryRequestAndChoosesTheData) {
  FakeDuvoPlatform platform(probe_answers(one_project));
  auto tool = make_duvo_tool<BaseDuvoTool>(settings_for(platform));
  const ToolArguments anything{host::JsonArray{1}, JsonObject{{"x", 1}}, std::nullopt};
  EXPECT_EQ(tool->_run(anything), parse_json(R"({"output":"DUVO base tool worked!"})"));
  EXPECT_EQ(tool->_run(anything), parse_json(R"({"output":"DUVO base tool worked!"})"));
  const auto calls = platform.calls();
  ASSERT_EQ(calls.size(), 2u);  // one probe per request, never remembered
  EXPECT_EQ(calls[0].action, "github");
  EXPECT_EQ(calls[0].endpoint, "list_projects");
  // The probe's input comes from the settings; nothing of the request, such as "x", gets into it.
  EXPECT_EQ(Json(calls[0].input), parse_json(R"({"organization":"acme"})"));

  Json given = parse_json(R"({"keep":[1,2]})");
  EXPECT_EQ(tool->_format_response(given), given);
}

TEST(BaseDuvoTool, FallsBackWhenTheProbeFindsNoProject) {
  // The cases follow the branches of the availability check: a filled array, an empty one, the
  // connector's error result, and a number, which has no length and counts as no project.
  struct Case {
    const char* name;
    FakeDuvoPlatform::Reply probe;
    bool platform_data;
  };
  const Case cases[] = {
      {"one project", one_project, true},
      {"no projects", {200, parse_json(R"({"data":[],"meta":{}})")}, false},
      {"error result", {404, JsonObject{{"error", "gone"}}}, false},
      {"data without a length", {200, parse_json(R"({"data":5,"meta":{}})")}, false},
  };
  auto& log = host::get_logger("tavren_agents.tools.base_duvo_tools");
  // Lets even debug records through, so the empty log below means that nothing was written at any
  // level from DEBUG up. The logger is shared by name, hence the reset after the loop.
  log.set_level(host::LogLevel::DEBUG);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDuvoPlatform platform(probe_answers(c.probe));
    auto tool = make_duvo_tool<PullRequestTool>(settings_for(platform));
    tool->name = "pulls";
    testing::CapturedLogs logs(log);
    ToolArguments arguments;
    arguments.kwargs = JsonObject{{"number", 7}};
    const Json result = tool->_run(arguments);
    if (c.platform_data) {
      EXPECT_EQ(result, parse_json(R"([{"number":7}])"));
    } else {
      EXPECT_EQ(result, parse_json(R"("unavailable")"));
    }
    ASSERT_EQ(tool->seen.size(), 1u);
    EXPECT_EQ(tool->seen[0], arguments);  // the data hook gets exactly the request's arguments
    EXPECT_TRUE(logs.lines().empty());    // the tool itself logs nothing
  }
  log.set_level(host::LogLevel::NOTSET);
}

TEST(BaseDuvoTool, WithoutAConnectorFallsBackWithoutAsking) {
  FakeDuvoPlatform platform(probe_answers(one_project));
  auto tool = make_duvo_tool<WithoutConnector>(settings_for(platform));
  EXPECT_EQ(tool->_duvo_connector, nullptr);
  // The null connector is tested before the probe, so the answer is false without a platform call,
  // although the platform would have listed a project.
  EXPECT_FALSE(tool->_check_duvo_availability());
  EXPECT_EQ(tool->_run(ToolArguments{}), parse_json(R"({"output":"DUVO Connector is unavailable."})"));
  EXPECT_EQ(platform.call_count(), 0u);
}

TEST(BaseDuvoTool, AsynchronousRunsAddTheRunManagerAndLeaveTheLoopFree) {
  FakeDuvoPlatform platform(probe_answers(one_project));
  auto tool = make_duvo_tool<PullRequestTool>(settings_for(platform));
  tool->name = "pulls";
  auto manager = std::make_shared<langchain_core::AsyncCallbackManagerForToolRun>("run-1");
  Json with_manager, without_manager, invoked;
  int ticks_seen = 0;
  net::testing::run([&]() -> host::Task<void> {
    ToolArguments arguments;
    arguments.kwargs = JsonObject{{"number", 1}};
    // A timer on the loop keeps ticking while the request runs on a worker thread.
    std::atomic<int> ticks = 0;
    // The closure needs a name that lives until its task is done: a coroutine lambda reaches its
    // captures through the closure object, and a temporary would be gone after the first
    // suspension.
    auto ticker = [&]() -> host::Task<void> {
      // Ends after 1000 rounds or as soon as the counter is negative, which is how the test stops
      // it.
      for (int i = 0; i < 1000 && ticks >= 0; ++i) {
        ++ticks;
        co_await host::sleep(0.001);
      }
    };
    auto ticking = host::create_task(ticker());
    with_manager = co_await tool->_arun(arguments, manager);
    // Read before the next line overwrites the counter.
    ticks_seen = ticks.load();
    // Far enough below zero that the ticker's own increments cannot bring it back. The ticker is
    // then awaited, because it still uses locals of this block.
    ticks = -1000000;
    co_await ticking.result();
    without_manager = co_await tool->_arun(arguments, nullptr);
    // The agents' road: checked arguments, then the same hooks.
    JsonObject input{{"number", 2}};
    langchain_core::RunnableConfig config;
    langchain_core::ToolOutput output = co_await tool->ainvoke(std::move(input), std::move(config));
    invoked = output.value();
  });
  EXPECT_EQ(with_manager, parse_json(R"([{"number":1}])"));
  EXPECT_EQ(without_manager, parse_json(R"([{"number":1}])"));
  EXPECT_EQ(invoked, parse_json(R"([{"number":2}])"));
  // Above zero means the loop got to run the ticker before the request was over; a request run
  // inline on the loop could have kept it waiting.
  EXPECT_GT(ticks_seen, 0);
  ASSERT_EQ(tool->seen.size(), 3u);
  // The optional has three states: holding a manager, holding null for an asynchronous run without
  // one, and empty for a blocking run. Hence the double dereference below.
  ASSERT_TRUE(tool->seen[0].run_manager.has_value());
  ASSERT_NE(*tool->seen[0].run_manager, nullptr);
  EXPECT_EQ((*tool->seen[0].run_manager)->run_id(), "run-1");
  EXPECT_EQ(tool->seen[0].kwargs, JsonObject({{"number", 1}}));
  ASSERT_TRUE(tool->seen[1].run_manager.has_value());  // handed on, as absent
  EXPECT_EQ(*tool->seen[1].run_manager, nullptr);
  // A blocking request adds nothing.
  tool->_run(ToolArguments{});
  EXPECT_FALSE(tool->seen.back().run_manager.has_value());
}

// A tool that no std::shared_ptr owns, its call cancelled while the worker runs: the call ends
// only after the worker, so the caller may free the tool as soon as the call is over.
class SlowFallback : public WithoutConnector {
 public:
  // Atomic because the worker thread writes it and the loop's thread reads it.
  std::atomic<bool> finished = false;
  Json _get_data_fallback(const ToolArguments&) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;  // a write into the tool: freed memory had the call let go of it
    return JsonObject{{"data", "late"}};
  }
};

TEST(BaseDuvoTool, ACancelledCallOfAToolNotSharedWaitsForItsWorker) {
  bool cancelled = false;
  bool finished = false;
  net::testing::run([&]() -> host::Task<void> {
    // Owned by a unique_ptr, so weak_from_this() yields nothing and _arun takes the branch that
    // waits for its worker. A tool from make_duvo_tool is shared and would take the other one.
    // Without _construct there is no connector, which leads straight to the slow fallback.
    auto tool = std::make_unique<SlowFallback>();
    auto call = host::create_task(tool->_arun(ToolArguments{}, nullptr));
    // Gives the call time to start its worker, so that the cancellation lands while the fallback
    // is still sleeping.
    co_await host::sleep(0.02);
    call.cancel();
    try {
      co_await call.result();
    } catch (const host::CancelledError&) {
      // The cancellation is still reported to the caller, though only after the worker has
      // finished.
      cancelled = true;
    }
    // Read as soon as the call is over: had it ended at the cancellation, the worker would still
    // be asleep and this would be false.
    finished = tool->finished;
  });
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(finished);
}

TEST(DuvoToolInterface, HooksWithoutAnImplementationRaise) {
  Unimplemented tool;
  const ToolArguments none;
  // Returns the message of the NotImplementedError, or a marker text that matches none of the
  // expectations when the hook returns normally.
  auto text = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const host::NotImplementedError& error) {
      return error.what();
    }
    return "(no error)";
  };
  EXPECT_EQ(text([&] { tool._get_data(none); }), "_get_data must be implemented by subclasses");
  EXPECT_EQ(text([&] { tool._init_duvo_connector(); }), "_init_duvo_connector must be implemented by subclasses");
  EXPECT_EQ(text([&] { tool._check_duvo_availability(); }), "_check_duvo_availability must be implemented by subclasses");
  EXPECT_EQ(text([&] { tool._get_data_duvo(none); }), "_get_data_duvo must be implemented by subclasses");
  EXPECT_EQ(text([&] { tool._get_data_fallback(none); }), "_get_data_fallback must be implemented by subclasses");
  EXPECT_EQ(text([&] { tool._format_response(Json()); }), "_format_response must be implemented by subclasses");
}

}  // namespace
}  // namespace tavren_agents::tools
