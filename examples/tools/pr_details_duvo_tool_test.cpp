// The pull-request tool against a loopback stand-in of the connector platform.
#include <gtest/gtest.h>

#include "examples/tools/pr_details_duvo_tool.hpp"
#include "host/errors.hpp"
#include "host/task.hpp"
#include "platform/duvo_connectors/testing/fake_platform.hpp"

namespace tavren_agents::examples::tools {
namespace {

using duvo_connectors::testing::FakeCall;
using duvo_connectors::testing::FakeDuvoPlatform;
using host::Json;
using host::JsonObject;

tavren_agents::tools::DuvoToolSettings settings_for(const FakeDuvoPlatform& platform) {
  tavren_agents::tools::DuvoToolSettings settings;
  settings.api_base_url = platform.base_url();
  settings.api_key = duvo_connectors::testing::FAKE_API_KEY;
  settings.probe_organization = "acme";
  settings.connector_options = duvo_connectors::ConnectorOptions{.timeout = 5.0, .retry_delay = 0.01};
  return settings;
}

// One project for the probe; pull 404 fails, pull 0 is empty, any other pull is a record with
// its bodies.
FakeDuvoPlatform::Reply answer(const FakeCall& call) {
  if (call.endpoint == "list_projects") return {200, host::parse_json(R"({"data":[{"id":"p1"}],"meta":{}})")};
  const std::int64_t number = call.input.at("pull_number").as_int64();
  if (number == 404) return {500, JsonObject{{"detail", "boom"}}};
  if (number == 0) return {200, JsonObject{{"data", JsonObject{}}}};
  JsonObject record{{"number", number}, {"title", "PR " + std::to_string(number)},
                    {"body", "b"}, {"body_html", "<p>b</p>"}, {"body_text", "b"}, {"state", "open"}};
  return {200, JsonObject{{"data", std::move(record)}}};
}

std::vector<JsonObject> pull_inputs(const FakeDuvoPlatform& platform) {
  std::vector<JsonObject> out;
  for (const FakeCall& call : platform.calls())
    if (call.endpoint == "get_pull") out.push_back(call.input);
  return out;
}

TEST(GitHubPRDetailsTool, RequestsEachNumberInOrderAndDropsTheBodies) {
  FakeDuvoPlatform platform(answer);
  auto tool = tavren_agents::tools::make_duvo_tool<GitHubPRDetailsTool>(settings_for(platform));
  EXPECT_EQ(tool->name, "github_prs_details");
  const JsonObject args{{"repository", "octo/widgets"}, {"pr_numbers", host::JsonArray{7, 404, 0, 7}}};
  const Json output = tool->invoke(args).value();
  EXPECT_EQ(output, host::parse_json(R"({"output":[{"number":7,"title":"PR 7","state":"open"},)"
                                     R"({"number":7,"title":"PR 7","state":"open"}]})"));
  const auto inputs = pull_inputs(platform);
  // The failing number is tried three times inside the platform client.
  ASSERT_EQ(inputs.size(), 6u);
  EXPECT_EQ(Json(inputs[0]), host::parse_json(R"({"owner":"octo","repo":"widgets","pull_number":7})"));
  EXPECT_EQ(platform.calls().front().endpoint, "list_projects");

  // The asynchronous run answers the same; its run manager never reaches a request.
  const Json async_output = host::run_blocking(tool->ainvoke(args)).value();
  EXPECT_EQ(async_output, output);
  for (const JsonObject& input : pull_inputs(platform)) EXPECT_FALSE(input.contains("run_manager"));
}

TEST(GitHubPRDetailsTool, ResolvesTheRepositoryWithoutCleaningIt) {
  struct Case {
    std::string repository, owner, repo;
  };
  const std::vector<Case> cases = {
      {"octo/widgets", "octo", "widgets"},
      {"widgets", DEFAULT_REPOSITORY_OWNER(), "widgets"},
      {"/widgets", "", "widgets"},
      {"octo/", "octo", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repository);
    EXPECT_EQ(GitHubPRDetailsTool::_resolve_repository(c.repository), std::pair(c.owner, c.repo));
  }
  EXPECT_THROW(GitHubPRDetailsTool::_resolve_repository("a/b/c"), host::ValueError);

  FakeDuvoPlatform platform(answer);
  auto tool = tavren_agents::tools::make_duvo_tool<GitHubPRDetailsTool>(settings_for(platform));
  EXPECT_THROW(tool->invoke(JsonObject{{"repository", "a/b/c"}, {"pr_numbers", host::JsonArray{1}}}), host::ValueError);
  EXPECT_TRUE(pull_inputs(platform).empty());
  EXPECT_THROW(tool->invoke(JsonObject{{"repository", "a/b"}, {"pr_numbers", host::JsonArray{}}}),
               host::ValidationError);
}

// The tool the example agent is given reaches the platform; without the platform's settings its
// construction fails with the settings error instead of answering that the connector is absent.
TEST(GitHubPRDetailsTool, TheExamplesToolHasItsConnector) {
  FakeDuvoPlatform platform(answer);
  auto tool = make_github_pr_details_tool(settings_for(platform));
  EXPECT_EQ(tool->invoke(JsonObject{{"repository", "octo/widgets"}, {"pr_numbers", host::JsonArray{5}}}).value(),
            host::parse_json(R"({"output":[{"number":5,"title":"PR 5","state":"open"}]})"));
  EXPECT_EQ(pull_inputs(platform).size(), 1u);

  for (bool without_url : {true, false}) {
    tavren_agents::tools::DuvoToolSettings missing = settings_for(platform);
    (without_url ? missing.api_base_url : missing.api_key) = std::nullopt;
    EXPECT_THROW(make_github_pr_details_tool(missing), host::ValueError) << without_url;
  }
}

TEST(GitHubPRDetailsTool, FallsBackWhenThePlatformListsNothing) {
  FakeDuvoPlatform platform([](const FakeCall&) { return FakeDuvoPlatform::Reply{404, JsonObject{{"detail", "gone"}}}; });
  auto tool = tavren_agents::tools::make_duvo_tool<GitHubPRDetailsTool>(settings_for(platform));
  EXPECT_EQ(tool->invoke(JsonObject{{"repository", "a/b"}, {"pr_numbers", host::JsonArray{1}}}).value(),
            host::parse_json(R"({"output":"DUVO Connector is unavailable."})"));

  // The example's own construction names no probe organisation: its runs still start with the
  // probe, for the default repository owner, and a platform that answers nothing falls back.
  tavren_agents::tools::DuvoToolSettings defaults = settings_for(platform);
  defaults.probe_organization.reset();
  auto example = make_github_pr_details_tool(defaults);
  EXPECT_EQ(example->invoke(JsonObject{{"repository", "a/b"}, {"pr_numbers", host::JsonArray{1}}}).value(),
            host::parse_json(R"({"output":"DUVO Connector is unavailable."})"));
  const auto calls = platform.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().endpoint, "list_projects");
  EXPECT_EQ(Json(calls.back().input), Json(JsonObject{{"organization", DEFAULT_REPOSITORY_OWNER()}}));
}

}  // namespace
}  // namespace tavren_agents::examples::tools
