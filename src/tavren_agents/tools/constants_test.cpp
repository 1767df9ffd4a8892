/*
 * Pins the environment settings, the enumeration tables and the map from apps to endpoints. The
 * expected sizes and texts are written out by hand, so a member that is added, dropped or moved to
 * the end of a list shows up as a failure here and the table must be updated with it.
 */
#include "tavren_agents/tools/constants.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "host/errors.hpp"

namespace tavren_agents::tools {
namespace {

TEST(DuvoSettings, AreReadOnceAndKeepEmptyApartFromUnset) {
  ::unsetenv("TAVREN_TEST_SETTING");
  EXPECT_FALSE(read_environment_setting("TAVREN_TEST_SETTING").has_value());
  ::setenv("TAVREN_TEST_SETTING", "", 1);
  // Set but empty must stay distinct from unset, so the result holds "" and is not nullopt.
  EXPECT_EQ(read_environment_setting("TAVREN_TEST_SETTING"), std::optional<std::string>(""));

  // A copy taken before the variable changes; the setting must still equal it afterwards, because
  // it was read at load time and not on use.
  const auto loaded = DUVO_API_BASE_URL;
  ::setenv("DUVO_API_BASE_URL", "https://changed.example", 1);
  EXPECT_EQ(DUVO_API_BASE_URL, loaded);
  EXPECT_EQ(DUVO_FETCH_MAX_RETRIES, 3);
}

TEST(DuvoEnumerations, HoldTheirMembersInOrderWithTheirValues) {
  struct Expected {
    const EnumDescriptor& descriptor;
    std::size_t size;
    std::string_view last_name;
    std::string_view last_value;
  };
  // Sizes include the three common endpoints at the head of each endpoint list: GitHub has 21 of
  // its own, so 24, and Twitter 4, so 7.
  const Expected table[] = {
      {descriptor<Action>(), 5, "TWITTER", "twitter"},
      {descriptor<GitHubEndpoint>(), 24, "LIST_PROJECTS", "list_projects"},
      {descriptor<GoogleDriveEndpoint>(), 20, "DOWNLOAD_FILE", "download_file"},
      {descriptor<GoogleDocsEndpoint>(), 11, "SUMMARIZE_COMMENTS", "summarize_comments"},
      {descriptor<GoogleEndpoint>(), 4, "USERINFO", "userinfo"},
      {descriptor<TwitterEndpoint>(), 7, "GET_USERS", "get_users"},
      {descriptor<GoogleMailEndpoint>(), 28, "USERINFO", "userinfo"},
  };
  for (const Expected& row : table) {
    SCOPED_TRACE(row.descriptor.name);
    // Ends the test on a wrong size, before the members are indexed below.
    ASSERT_EQ(row.descriptor.size(), row.size);
    EXPECT_EQ(row.descriptor.members.back().name, row.last_name);
    EXPECT_EQ(row.descriptor.members.back().value, row.last_value);
    // A set drops duplicates, so its size equals the member count only if all values differ. A
    // shared value would make `_from_value` return the earlier member for both.
    std::set<std::string_view> values;
    for (const EnumMember& member : row.descriptor.members) values.insert(member.value);
    EXPECT_EQ(values.size(), row.size) << "two members share a value";
    // The list of apps does not start with the common endpoints, so the checks below do not apply
    // to it.
    if (row.descriptor.name == "Action") continue;
    EXPECT_EQ(row.descriptor.members[0].name, "INTEGRATIONS");
    EXPECT_EQ(row.descriptor.members[0].value, "integrations");
    EXPECT_EQ(row.descriptor.members[1].value, "integration-exists");
    EXPECT_EQ(row.descriptor.members[2].value, "success-authorize-callback");
  }
  EXPECT_EQ(value(GitHubEndpoint::GET_WEEKLY_COMMIT_COUNTS), "get_weekly_commit_count ");
  // The visible text has 23 characters; the 24th is the trailing space, which an editor or a
  // cleanup could silently remove.
  EXPECT_EQ(value(GitHubEndpoint::GET_WEEKLY_COMMIT_COUNTS).size(), 24u);
  // Name and value can differ in wording, so neither can be derived from the other.
  EXPECT_EQ(value(GitHubEndpoint::GET_COMMITS), "list_commits");
  EXPECT_EQ(member_name(GitHubEndpoint::GET_COMMITS), "GET_COMMITS");
  EXPECT_EQ(descriptor<GitHubEndpoint>()["GET_PULL"].value, "get_pull");
  EXPECT_THROW(descriptor<GitHubEndpoint>()["NOPE"], host::KeyError);
  EXPECT_EQ(TwitterEndpoint_from_value("tweet_search"), TwitterEndpoint::SEARCH);
  // "search" resembles the member's name, but only its value "tweet_search" is looked up.
  EXPECT_THROW(TwitterEndpoint_from_value("search"), host::ValueError);
}

TEST(ActionEndpointMap, LeadsFromEachAppToItsEndpoints) {
  const auto& map = ActionEndpointMap::MAP;
  ASSERT_EQ(map.size(), 5u);
  const char* expected[] = {"GitHubEndpoint", "GoogleEndpoint", "GoogleDriveEndpoint", "GoogleMailEndpoint",
                            "TwitterEndpoint"};
  for (std::size_t i = 0; i < map.size(); ++i) {
    // Row i must hold the app numbered i, so the map keeps the order of `Action`.
    EXPECT_EQ(map.entries()[i].first, static_cast<Action>(i));
    EXPECT_EQ(map.entries()[i].second->name, expected[i]);
    EXPECT_NE(map.entries()[i].second, &descriptor<GoogleDocsEndpoint>());
  }
  // Compares addresses: the map leads to the very descriptor object that `descriptor` returns, not
  // to a copy.
  EXPECT_EQ(&map[Action::TWITTER], &descriptor<TwitterEndpoint>());
  // The road of a platform call: app member, its endpoints, one member's value.
  EXPECT_EQ(map.at(Action::GITHUB)["GET_PULL"].value, "get_pull");
  // 99 is a valid value of the enum's underlying type but matches no row, so the lookup throws.
  EXPECT_THROW(map.at(static_cast<Action>(99)), host::KeyError);
}

}  // namespace
}  // namespace tavren_agents::tools
