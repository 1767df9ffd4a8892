/*
 * Runs the connector against a fake platform on loopback and checks both what the caller gets and
 * what the server saw. A test gives the platform a handler that makes up the answers, makes its
 * calls with a short retry delay, then looks at the results, the recorded calls or the number of
 * connections. The platform must outlive the calls made to it, save in the test that wants it
 * gone.
 */
#include "platform/duvo_connectors/connector.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "net/testing/async_test.hpp"
#include "platform/duvo_connectors/testing/fake_platform.hpp"

namespace duvo_connectors {
namespace {

using host::Json;
using host::JsonObject;
using testing::FAKE_API_KEY;
using testing::FakeCall;
using testing::FakeDuvoPlatform;

// With this delay two retries wait 10 and then 20 milliseconds.
ConnectorOptions quick() { return ConnectorOptions{.timeout = 5.0, .retry_delay = 0.01}; }

TEST(DuvoConnector, PostsTheInputWithTheKeyAndReturnsTheAnswer) {
  FakeDuvoPlatform platform([](const FakeCall& call) {
    // The reply is built from the received input, so the "x" in the answer also proves that the
    // input arrived.
    return FakeDuvoPlatform::Reply{200, JsonObject{{"data", host::JsonArray{call.input.at("q")}}, {"meta", JsonObject{}}}};
  });
  DuvoConnector connector(platform.base_url(), FAKE_API_KEY, quick());
  auto [response, details] = connector.execute("github", "get_weekly_commit_count ", 3, JsonObject{{"q", "x"}});
  EXPECT_EQ(Json(response), host::parse_json(R"({"data":["x"],"meta":{}})"));
  EXPECT_EQ(details.at("attempts"), 1);
  auto calls = platform.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].action, "github");
  EXPECT_EQ(calls[0].endpoint, "get_weekly_commit_count ");  // the trailing space survives the path
  EXPECT_EQ(calls[0].api_key, FAKE_API_KEY);
}

TEST(DuvoConnector, BlockingCallsOfAConnectorAndItsCopiesShareTheirConnection) {
  FakeDuvoPlatform platform([](const FakeCall& call) {
    if (call.kind == "modules") return FakeDuvoPlatform::Reply{200, JsonObject{{"modules", host::JsonArray{"github"}}}};
    return FakeDuvoPlatform::Reply{200, JsonObject{{"data", host::JsonArray{}}}};
  });
  DuvoConnector connector(platform.base_url(), FAKE_API_KEY, quick());
  const DuvoConnector copy = connector;
  for (int i = 0; i < 3; ++i) {
    connector.execute("github", "list_projects", 1, {});
    EXPECT_EQ(copy.get_available_modules(), std::vector<std::string>{"github"});
  }
  // Three rounds of two calls make six requests. connections() counts the distinct client ports
  // they came from, so one port means that the copy reused the first connector's connection.
  EXPECT_EQ(platform.call_count(), 6u);
  EXPECT_EQ(platform.connections(), 1u);
}

TEST(DuvoConnector, RetriesServerErrorsWithinTheAttemptCount) {
  // Atomic because the handler runs on the server's thread while the test reads and resets it.
  std::atomic<int> seen = 0;
  FakeDuvoPlatform platform([&](const FakeCall&) {
    // Requests one and two get 503 and the third gets 200, so three attempts are just enough.
    if (++seen < 3) return FakeDuvoPlatform::Reply{503, JsonObject{{"error", "busy"}}};
    return FakeDuvoPlatform::Reply{200, JsonObject{{"data", host::JsonArray{1}}}};
  });
  DuvoConnector connector(platform.base_url(), FAKE_API_KEY, quick());
  EXPECT_EQ(connector.execute("github", "list_projects", 3, {}).second.at("attempts"), 3);

  // Counting starts anew. With two attempts both answers are 503, so the last failure must surface
  // with its status and text.
  seen = 0;
  try {
    connector.execute("github", "list_projects", 2, {});
    FAIL() << "no error";
  } catch (const DuvoApiError& error) {
    EXPECT_EQ(error.status(), 503);
    EXPECT_NE(std::string(error.what()).find("busy"), std::string::npos);
  }
  EXPECT_EQ(seen, 2);
}

TEST(DuvoConnector, ClientErrorsEndTheCallAtOnce) {
  FakeDuvoPlatform platform(
      [](const FakeCall&) { return FakeDuvoPlatform::Reply{404, JsonObject{{"error", "no such endpoint"}}}; });
  DuvoConnector connector(platform.base_url(), FAKE_API_KEY, quick());
  EXPECT_THROW(connector.execute("github", "nope", 3, {}), DuvoApiError);
  EXPECT_EQ(platform.call_count(), 1u);
}

TEST(DuvoConnector, UnreachablePlatformIsAnApiErrorWithoutStatus) {
  std::string url;
  {
    // Lives only long enough to lend its URL; once the block ends the server has stopped, so
    // connecting there fails.
    FakeDuvoPlatform gone([](const FakeCall&) { return FakeDuvoPlatform::Reply{}; });
    url = gone.base_url();
  }
  DuvoConnector connector(url, FAKE_API_KEY, quick());
  try {
    connector.execute("github", "list_projects", 2, {});
    FAIL() << "no error";
  } catch (const DuvoApiError& error) {
    EXPECT_EQ(error.status(), 0);
  }
}

TEST(DuvoConnector, RefusesSettingsThatWouldLeakOrMisroute) {
  EXPECT_THROW(DuvoConnector("http://platform.example", "k"), host::ValueError);  // key in the clear
  EXPECT_THROW(DuvoConnector("https://platform.example", ""), host::ValueError);
  EXPECT_THROW(DuvoConnector("not a url", "k"), host::ValueError);
  EXPECT_NO_THROW(DuvoConnector("https://platform.example/api/", "k"));
  EXPECT_NO_THROW(DuvoConnector("http://127.0.0.1:9", "k"));

  FakeDuvoPlatform platform([](const FakeCall&) { return FakeDuvoPlatform::Reply{200, JsonObject{}}; });
  DuvoConnector connector(platform.base_url(), FAKE_API_KEY, quick());
  EXPECT_THROW(connector.execute("..", "x", 1, {}), host::ValueError);
  EXPECT_THROW(connector.execute("github", "", 1, {}), host::ValueError);
  // No request arrived, so both names were refused before anything was sent.
  EXPECT_EQ(platform.call_count(), 0u);
}

TEST(DuvoConnector, ListsModulesAndAwaitsOnTheLoop) {
  FakeDuvoPlatform platform([](const FakeCall& call) {
    if (call.kind == "modules") return FakeDuvoPlatform::Reply{200, host::parse_json(R"({"modules":["github","twitter"]})")};
    return FakeDuvoPlatform::Reply{200, JsonObject{{"data", "one"}}};
  });
  DuvoConnector connector(platform.base_url(), FAKE_API_KEY, quick());
  EXPECT_EQ(connector.get_available_modules(), (std::vector<std::string>{"github", "twitter"}));
  // Awaits the call on a running loop, as code already on one would, without the connector's own
  // loops.
  net::testing::run([&]() -> host::Task<void> {
    auto [response, details] = co_await connector.aexecute("twitter", "get_users", 1, JsonObject{});
    EXPECT_EQ(response.at("data"), "one");
  });

  // A good status and a JSON object are not enough: without the modules list the call must fail.
  platform.set_handler([](const FakeCall&) { return FakeDuvoPlatform::Reply{200, JsonObject{{"other", 1}}}; });
  EXPECT_THROW(connector.get_available_modules(), DuvoApiError);
}

}  // namespace
}  // namespace duvo_connectors
