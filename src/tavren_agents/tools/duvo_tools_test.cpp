/*
 * Drives the lazy tool dictionary against a fake platform whose handler answers two kinds of
 * request: the listing of apps ("modules") and the tool descriptions of one app ("tools").
 * Indexing with tools[app] fetches the listing, then generates the app's tools if it is listed,
 * and keeps both. The tests tell kept results from repeated work by counting requests, and tell
 * the ways of failing apart by the exact log lines. Fixed replies are shared by the tests, while
 * each test builds its own dictionary and so starts with nothing kept.
 */
#include "tavren_agents/tools/tools.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "host/errors.hpp"
#include "net/testing/async_test.hpp"
#include "platform/duvo_connectors/testing/fake_platform.hpp"
#include "tavren_agents/tools/testing/captured_logs.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::tools {
namespace {

using duvo_connectors::testing::FAKE_API_KEY;
using duvo_connectors::testing::FakeCall;
using duvo_connectors::testing::FakeDuvoPlatform;
using host::Json;
using host::JsonObject;
using host::parse_json;
using Reply = FakeDuvoPlatform::Reply;

// The base URL comes from the running fake, so the platform must be built before the dictionary
// and outlive the calls made through it.
DuvoPlatformSettings platform_settings_for(const FakeDuvoPlatform& platform) {
  DuvoPlatformSettings settings;
  settings.api_base_url = platform.base_url();
  settings.api_key = FAKE_API_KEY;
  settings.connector_options = duvo_connectors::ConnectorOptions{.timeout = 5.0, .retry_delay = 0.01};
  return settings;
}

// CapturedLogs listens to one logger, so this name has to be the one the dictionary logs under;
// with another name the log expectations would see no lines.
host::Logger& module_logger() {
  return utils::LoggerManager::instance().get_logger("tavren_agents.tools.duvo_tools");
}

// Two apps are listed but tools are described for one request only, so a lookup of "twitter"
// succeeds while "google_docs" counts as unlisted.
const Reply twitter_listed{200, parse_json(R"({"modules":["github","twitter"]})")};
const Reply twitter_tools{200, parse_json(R"({"tools":[{"name":"get_users","endpoint":"get_users"}]})")};

std::size_t count_kind(const FakeDuvoPlatform& platform, std::string_view kind) {
  std::size_t n = 0;
  // The comparison adds 1 for a call of the wanted kind and 0 for another.
  for (const FakeCall& call : platform.calls()) n += call.kind == kind;
  return n;
}

TEST(LazyDuvoToolsDict, GeneratesAListedAppOnceAndKeepsIt) {
  FakeDuvoPlatform platform([](const FakeCall& call) { return call.kind == "modules" ? twitter_listed : twitter_tools; });
  LazyDuvoToolsDict tools(platform_settings_for(platform));
  EXPECT_FALSE(tools.contains("twitter"));
  // get() and contains() only look at what is stored, whereas the index operator below generates
  // on a miss.
  EXPECT_TRUE(tools.get("twitter").empty());
  EXPECT_EQ(platform.call_count(), 0u);  // reading never generates

  auto first = tools["twitter"];
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]->name, "get_users");
  auto again = tools["twitter"];
  EXPECT_EQ(again, first);  // the very same tool objects
  EXPECT_TRUE(tools.contains("twitter"));
  EXPECT_EQ(tools.keys(), std::vector<std::string>{"twitter"});
  // Two lookups of the same app cost one listing and one generation in total, so the second was
  // answered from what the first stored.
  EXPECT_EQ(count_kind(platform, "modules"), 1u);
  EXPECT_EQ(count_kind(platform, "tools"), 1u);

  // An app the platform does not list: nothing generated, nothing stored, the listing is kept.
  EXPECT_TRUE(tools["google_docs"].empty());
  // The second lookup shows that an unlisted app is checked against the kept listing again,
  // without a request: both counts below stay at 1.
  EXPECT_TRUE(tools["google_docs"].empty());
  EXPECT_FALSE(tools.contains("google_docs"));
  EXPECT_EQ(count_kind(platform, "modules"), 1u);
  EXPECT_EQ(count_kind(platform, "tools"), 1u);

  // Generated tools call their endpoint.
  platform.set_handler([](const FakeCall& call) { return Reply{200, JsonObject{{"data", call.endpoint}}}; });
  // The new handler echoes the endpoint it was asked for, so the answer "get_users" proves that
  // the generated tool sent its own endpoint to the platform.
  EXPECT_EQ(first[0]->invoke(JsonObject{}).value().at("data"), "get_users");
}

TEST(LazyDuvoToolsDict, LogsEveryFailedAttemptAndKeepsAnEmptyListing) {
  // Atomic because the test flips it while the platform's handler may be reading it on another
  // thread.
  std::atomic<bool> list_nothing = true;
  FakeDuvoPlatform platform([&](const FakeCall& call) {
    if (call.kind == "modules") return list_nothing ? Reply{200, parse_json(R"({"modules":[]})")} : twitter_listed;
    return twitter_tools;
  });
  LazyDuvoToolsDict tools(platform_settings_for(platform));
  testing::CapturedLogs logs(module_logger());

  // One lookup uses up all three attempts, since an empty listing counts as a failed attempt
  // although the reply is a 200. That gives three warnings and one closing error.
  EXPECT_TRUE(tools["twitter"].empty());
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "WARNING Failed to get DUVO available modules, retrying... (attempt 1 / 3)",
                              "WARNING Failed to get DUVO available modules, retrying... (attempt 2 / 3)",
                              "WARNING Failed to get DUVO available modules, retrying... (attempt 3 / 3)",
                              "ERROR Failed to get DUVO available modules after maximum retries"}));
  // The empty listing is the process's listing: later lookups ask nothing and log nothing.
  list_nothing = false;
  // Drops the four lines of the first lookup, so that the empty check below speaks for the later
  // lookups alone.
  logs.clear();
  EXPECT_TRUE(tools["twitter"].empty());
  EXPECT_TRUE(tools.get_duvo_modules().empty());
  EXPECT_TRUE(logs.lines().empty());
  // All three requests belong to the first lookup. The platform would list "twitter" by now, but
  // it is not asked again, and without a listed app no tools are requested.
  EXPECT_EQ(count_kind(platform, "modules"), 3u);
  EXPECT_EQ(count_kind(platform, "tools"), 0u);
}

// Unlike an empty listing, an empty tool set is not kept. Each of the two lookups runs its own
// three attempts, which makes 2 x 3 = 6 tool requests, while the listing fetched by the first
// serves both.
TEST(LazyDuvoToolsDict, AFailedGenerationIsTriedAgainInFull) {
  FakeDuvoPlatform platform([](const FakeCall& call) {
    return call.kind == "modules" ? twitter_listed : Reply{200, parse_json(R"({"tools":[]})")};
  });
  LazyDuvoToolsDict tools(platform_settings_for(platform));
  testing::CapturedLogs logs(module_logger());
  EXPECT_TRUE(tools["twitter"].empty());
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "WARNING Failed to create DUVO tools, retrying... (attempt 1 / 3)",
                              "WARNING Failed to create DUVO tools, retrying... (attempt 2 / 3)",
                              "WARNING Failed to create DUVO tools, retrying... (attempt 3 / 3)",
                              "ERROR Failed to create DUVO tools after maximum retries"}));
  EXPECT_FALSE(tools.contains("twitter"));
  EXPECT_TRUE(tools["twitter"].empty());
  EXPECT_EQ(count_kind(platform, "tools"), 6u);
  EXPECT_EQ(count_kind(platform, "modules"), 1u);
}

// An exception uses up one attempt of the loop it occurs in and is logged with its text; the next
// attempt goes on normally. The counters make just the first listing and the first generation
// fail.
TEST(LazyDuvoToolsDict, AnErrorCostsOneAttempt) {
  std::atomic<int> listings = 0, generations = 0;
  FakeDuvoPlatform platform([&](const FakeCall& call) {
    if (call.kind == "modules") return ++listings == 1 ? Reply{400, JsonObject{{"error", "nope"}}} : twitter_listed;
    // The reply itself is a valid 200; it is the empty tool name that makes building the tool
    // fail, so this covers errors raised after the transfer.
    return ++generations == 1 ? Reply{200, parse_json(R"({"tools":[{"name":""}]})")} : twitter_tools;
  });
  LazyDuvoToolsDict tools(platform_settings_for(platform));
  testing::CapturedLogs logs(module_logger());
  // Attempt 1 meets the 400 and attempt 2 gets the listing. Had the 400 been silently repeated
  // below this loop, the second reply would have hidden it and no entry would be logged.
  EXPECT_EQ(tools.get_duvo_modules(), (std::vector<std::string>{"github", "twitter"}));
  EXPECT_EQ(tools["twitter"].size(), 1u);
  const auto entries = logs.entries();
  // One entry for each failure and none for the recoveries; the "after maximum retries" line
  // appears only when all attempts are spent.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].record.levelname, "ERROR");
  EXPECT_EQ(entries[0].record.msg,
            "Exception when getting DUVO available modules (attempt 1 / 3): DUVO API error 400 on /v1/modules: nope");
  EXPECT_TRUE(entries[0].record.exc_info);
  EXPECT_EQ(entries[1].record.msg,
            "Exception when creating DUVO tools for app 'twitter' (attempt 1 / 3): DUVO tool description has no name");
  EXPECT_TRUE(entries[1].record.exc_info);
}

// The two lookups name different apps, so the single warning shows that the empty listing is kept
// for the whole dictionary and not per app.
TEST(LazyDuvoToolsDict, MissingSettingsGiveEmptyListsWithOneWarning) {
  DuvoPlatformSettings settings;
  settings.api_base_url = "https://platform.example";
  settings.api_key = "";
  LazyDuvoToolsDict tools(settings);
  testing::CapturedLogs logs(module_logger());
  EXPECT_TRUE(tools["twitter"].empty());
  EXPECT_TRUE(tools["github"].empty());
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "WARNING DUVO credentials missing (base_url or api_key); returning empty modules list"}));
}

// An error in making the client is thrown to the caller, whereas the 400 reply in the earlier test
// is logged and retried.
TEST(LazyDuvoToolsDict, AClientThatCannotBeMadeReachesTheCaller) {
  DuvoPlatformSettings settings;
  settings.api_base_url = "http://platform.example";  // the key would travel in the clear
  settings.api_key = "k";
  LazyDuvoToolsDict tools(settings);
  EXPECT_THROW(tools["twitter"], host::ValueError);
  EXPECT_THROW(tools.get_duvo_modules(), host::ValueError);  // nothing was cached
}

TEST(LazyDuvoToolsDict, LooksUpFromTheLoopWithoutHoldingIt) {
  FakeDuvoPlatform platform([](const FakeCall& call) { return call.kind == "modules" ? twitter_listed : twitter_tools; });
  LazyDuvoToolsDict tools(platform_settings_for(platform));
  std::size_t found = 0;
  // The lambda captures by reference, so the coroutine has to finish inside run() before found is
  // read.
  net::testing::run([&]() -> host::Task<void> {
    auto listed = co_await tools.aget("twitter");
    found = listed.size();
  });
  EXPECT_EQ(found, 1u);
  // The awaited lookup stores its result in the same place as the index operator.
  EXPECT_TRUE(tools.contains("twitter"));
}

// Vector equality also compares order, so rearranging the names fails this test as adding or
// removing one does.
TEST(DuvoModules, NameTheKnownApps) {
  EXPECT_EQ(DUVO_MODULES, (std::vector<std::string>{"github", "twitter", "google", "google_drive", "google_mail",
                                                    "google_docs"}));
}

}  // namespace
}  // namespace tavren_agents::tools
