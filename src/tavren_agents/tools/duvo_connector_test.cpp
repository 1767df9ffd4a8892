/*
 * Runs the connector against a fake platform and checks what it sends, what it returns and what it
 * logs. A table of cases covers the stop rules of both page loops by comparing each request's
 * parameters and the whole result. Separate tests cover the awaitable call, the page limit with
 * connection reuse, the error result, and construction without settings. The scripted platform
 * counts its calls, so each case builds a new one to start from the first page.
 */
#include "tavren_agents/tools/duvo_connector.hpp"

#include <gtest/gtest.h>

#include <atomic>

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

// The short retry delay keeps a test that meets failed attempts from waiting long.
duvo_connectors::ConnectorOptions quick() { return duvo_connectors::ConnectorOptions{.timeout = 5.0, .retry_delay = 0.01}; }

// A platform that answers the n-th call with the n-th page (the last one again after the end).
class PagedPlatform {
 public:
  // Needs at least one page, because the index is clamped to size() - 1. The handler captures
  // `this`, so the object has to stay where it was built.
  explicit PagedPlatform(std::vector<Json> pages)
      : pages_(std::move(pages)), platform_([this](const FakeCall&) {
          // With two pages, calls 0, 1 and 2 get pages 0, 1 and 1. A loop that fails to stop thus
          // shows up as extra requests and not as a read past the end.
          const std::size_t n = std::min(next_++, pages_.size() - 1);
          return FakeDuvoPlatform::Reply{200, pages_[n]};
        }) {}
  std::string base_url() const { return platform_.base_url(); }
  std::vector<FakeCall> calls() const { return platform_.calls(); }

 private:
  std::vector<Json> pages_;
  std::atomic<std::size_t> next_ = 0;
  // Declared last so that it is built after, and destroyed before, the pages and the counter its
  // handler reads.
  FakeDuvoPlatform platform_;
};

// One scripted conversation. The texts are JSON and are parsed when the case runs.
struct PagingCase {
  const char* name;
  bool forwards_cursor;
  const char* input;
  // The platform's answers in order; more requests than pages would repeat the last one.
  std::vector<const char*> pages;
  std::vector<const char*> sent;  // the parameters of each request, in order
  // The whole expected map, including "error" where the call fails.
  const char* result;
};

// The length of `sent` also fixes the number of requests. In the repeated cursor case, the first
// request sends {} and gets "c1", the second sends "c1" and gets "c1" again, so there is no third;
// the items of both pages, [1,2], are kept. In the case without a cursor, "has_next" is true but
// one request is all that is sent, since the same parameters would fetch the same page.
const PagingCase paging_cases[] = {
    {"page numbers from the caller's page", false, R"({"page":3})",
     {R"({"data":[1,2],"meta":{"has_next":true}})", R"({"0":{"p":4},"data":[3],"meta":{"has_next":false}})"},
     {R"({"page":3})", R"({"page":4})"},
     R"({"0":{"p":4},"data":[1,2,3],"meta":{"has_next":false}})"},
    {"page numbers from 1 when none is given", false, R"({"q":"x"})",
     {R"({"data":[1],"meta":{"has_next":true}})", R"({"data":[2],"meta":{"has_next":false}})"},
     {R"({"q":"x"})", R"({"q":"x","page":2})"},
     R"({"0":{},"data":[1,2],"meta":{"has_next":false}})"},
    {"has_next without a cursor stops", true, R"({})",
     {R"({"data":[1],"meta":{"has_next":true}})"},
     {R"({})"},
     R"({"0":{},"data":[1],"meta":{"has_next":true}})"},
    {"an empty page with paging information ends the loop", true, R"({})",
     {R"({"data":[1],"meta":{"has_next":true,"forwards_cursor":"c1"}})", R"({"data":[],"meta":{"has_next":false}})"},
     {R"({})", R"({"cursor":"c1"})"},
     R"({"0":{},"data":[1],"meta":{"has_next":false}})"},
    {"gathered pages survive a last page without paging information", true, R"({})",
     {R"({"data":[1],"meta":{"has_next":true,"forwards_cursor":"c1"}})", R"({"data":[],"meta":{}})"},
     {R"({})", R"({"cursor":"c1"})"},
     R"({"0":{},"data":[1],"meta":{}})"},
    {"an object answer without paging information stands for itself", true, R"({})",
     {R"({"0":{"k":1},"data":{"id":7,"title":"t"}})"},
     {R"({})"},
     R"({"0":{"k":1},"data":{"id":7,"title":"t"},"meta":{}})"},
    {"no data and empty paging information", true, R"({})", {R"({"meta":{}})"}, {R"({})"},
     R"({"0":{},"data":{},"meta":{}})"},
    {"no data beside paging information", true, R"({})", {R"({"meta":{"has_next":true}})"}, {R"({})"},
     R"({"0":{},"data":[],"meta":{"has_next":true}})"},
    {"a null cursor ends the loop", true, R"({})",
     {R"({"data":[1],"meta":{"has_next":true,"forwards_cursor":null}})"},
     {R"({})"},
     R"({"0":{},"data":[1],"meta":{"has_next":true,"forwards_cursor":null}})"},
    {"a repeated cursor ends the loop", true, R"({})",
     {R"({"data":[1],"meta":{"has_next":true,"forwards_cursor":"c1"}})",
      R"({"data":[2],"meta":{"has_next":true,"forwards_cursor":"c1"}})"},
     {R"({})", R"({"cursor":"c1"})"},
     R"({"0":{},"data":[1,2],"meta":{"has_next":true,"forwards_cursor":"c1"}})"},
    {"map pages contribute their keys", true, R"({})",
     {R"({"data":{"a":1,"b":2},"meta":{"has_next":true,"forwards_cursor":2}})",
      R"({"data":{"c":3},"meta":{"has_next":false}})"},
     {R"({})", R"({"cursor":2})"},
     R"({"0":{},"data":["a","b","c"],"meta":{"has_next":false}})"},
    // A false "meta" of any kind is no paging information; only a true one that is no map fails.
    {"an empty list as meta ends the loop", true, R"({})", {R"({"data":[1],"meta":[]})"}, {R"({})"},
     R"({"0":{},"data":[1],"meta":[]})"},
    {"an empty text as meta ends the loop", false, R"({})", {R"({"data":[1],"meta":""})"}, {R"({})"},
     R"({"0":{},"data":[1],"meta":""})"},
    {"zero as meta ends the loop", true, R"({})", {R"({"data":[1],"meta":0})"}, {R"({})"},
     R"({"0":{},"data":[1],"meta":0})"},
    {"false as meta ends the loop", true, R"({})", {R"({"data":[1],"meta":false})"}, {R"({})"},
     R"({"0":{},"data":[1],"meta":false})"},
    {"a true meta that is no map is an error", true, R"({})", {R"({"data":[1],"meta":"more"})"}, {R"({})"},
     R"({"0":{},"data":[],"meta":{},"error":"DUVO response \"meta\" is not a map"})"},
};

TEST(DUVOConnectorPaging, GathersPagesByTheirStopRules) {
  for (const PagingCase& c : paging_cases) {
    // Names the case in any failure below, since all cases share the same assertions.
    SCOPED_TRACE(c.name);
    std::vector<Json> pages;
    for (const char* page : c.pages) pages.push_back(parse_json(page));
    PagedPlatform platform(std::move(pages));
    DUVOConnector connector(platform.base_url(), std::string(FAKE_API_KEY), quick());
    const JsonObject input = parse_json(c.input).get_object();
    const JsonObject result = connector.execute_endpoint("github", "list_issues", input, 3, c.forwards_cursor);
    EXPECT_EQ(Json(result), parse_json(c.result));
    EXPECT_EQ(result.begin()->key(), "0");  // "0", "data", "meta" in this order
    const auto calls = platform.calls();
    // Fatal on purpose: the loop below indexes `sent` by the number of calls, and a longer list of
    // calls would read past its end. It also ends the remaining cases.
    ASSERT_EQ(calls.size(), c.sent.size());
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(Json(calls[i].input), parse_json(c.sent[i])) << i;
    EXPECT_EQ(Json(input), parse_json(c.input));  // the caller's map is never changed
  }
}

// Uses the short awaitable overload, which pages by cursor. The requests carry no cursor, then
// "c1", then "c2".
TEST(DUVOConnectorPaging, ThreeCursorPagesLeaveTheInputAsItWas) {
  PagedPlatform platform({parse_json(R"({"data":[1],"meta":{"has_next":true,"forwards_cursor":"c1"}})"),
                          parse_json(R"({"data":[2],"meta":{"has_next":true,"forwards_cursor":"c2"}})"),
                          parse_json(R"({"data":[3],"meta":{"has_next":false}})")});
  DUVOConnector connector(platform.base_url(), std::string(FAKE_API_KEY), quick());
  const JsonObject input{{"organization", "acme"}};
  // The lambda captures locals by reference, which holds because they are declared outside the run
  // and outlive it.
  net::testing::run([&]() -> host::Task<void> {
    JsonObject result = co_await connector.aexecute_endpoint("github", "list_projects", input);
    EXPECT_EQ(result.at("data"), parse_json("[1,2,3]"));
  });
  const auto calls = platform.calls();
  ASSERT_EQ(calls.size(), 3u);
  // The last request shows both rules at once: the caller's own parameter is sent with every page,
  // and the new cursor replaces the earlier one.
  EXPECT_EQ(Json(calls[2].input), parse_json(R"({"organization":"acme","cursor":"c2"})"));
  EXPECT_EQ(Json(input), parse_json(R"({"organization":"acme"})"));
}

// The platform claims a next page every time, so the limit of 3 is the only thing that can end the
// call.
TEST(DUVOConnectorPaging, APageLimitBoundsAnEndlessListing) {
  std::atomic<int> n = 0;
  FakeDuvoPlatform platform([&](const FakeCall&) {
    // Items are numbered by request, so [1,2,3] proves that three pages were asked for and
    // gathered in order.
    const int page = ++n;
    return FakeDuvoPlatform::Reply{200, JsonObject{{"data", host::JsonArray{page}},
                                                   {"meta", JsonObject{{"has_next", true}}}}};
  });
  DUVOConnector connector(platform.base_url(), std::string(FAKE_API_KEY), quick(), 3);
  testing::CapturedLogs logs(host::get_logger("tavren_agents.tools.duvo_connector"));
  // Page numbers are used because the answers hold no cursor; the cursor loop would stop after the
  // first page and never meet the limit.
  const JsonObject result = connector.execute_endpoint("github", "list_issues", {}, 3, false);
  EXPECT_EQ(result.at("data"), parse_json("[1,2,3]"));
  EXPECT_EQ(platform.call_count(), 3u);
  // The last line is compared because the limit's warning comes after anything logged when the
  // call starts.
  EXPECT_EQ(logs.lines().back(), "WARNING Stopped paging list_issues after 3 pages");
  // A later blocking call takes the connection the earlier one left.
  connector.execute_endpoint("github", "list_issues", {}, 3, false);
  // The count covers both calls, three requests each, so the limit starts afresh for every call.
  EXPECT_EQ(platform.call_count(), 6u);
  // One connection for six requests shows that both blocking calls ran on the client's kept loops.
  EXPECT_EQ(platform.connections(), 1u);
}

TEST(DUVOConnector, FailuresComeBackAsTheErrorResult) {
  FakeDuvoPlatform platform([](const FakeCall& call) {
    if (call.endpoint == "broken") return FakeDuvoPlatform::Reply{400, JsonObject{{"error", "bad input"}}};
    // Serves the page number check at the end of the test: the first request succeeds and promises
    // another page, and only then is the text "2" found not to count up. The item already fetched
    // is lost to the error result.
    return FakeDuvoPlatform::Reply{200, parse_json(R"({"data":[1],"meta":{"has_next":true}})")};
  });
  DUVOConnector connector(platform.base_url(), std::string(FAKE_API_KEY), quick());
  auto& log = host::get_logger("tavren_agents.tools.duvo_connector");
  // The "Executing endpoint" line is logged at INFO and has to pass the level to be captured.
  log.set_level(host::LogLevel::INFO);
  testing::CapturedLogs logs(log);

  const JsonObject failed = connector.execute_endpoint("github", "broken", {});
  EXPECT_EQ(Json(failed), parse_json(R"({"0":{},"data":[],"meta":{},"error":
                                         "DUVO API error 400 on /v1/actions/github/broken: bad input"})"));
  // The full list is compared, so the failure must be logged exactly once, after the starting
  // line.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "INFO Executing endpoint: broken",
                              "ERROR Error fetching data from broken: DUVO API error 400 on /v1/actions/github/broken: "
                              "bad input"}));
  // A page number that cannot count up ends the call the same way.
  EXPECT_EQ(connector.execute_endpoint("github", "list", JsonObject{{"page", "2"}}, 3, false).at("error"),
            "DUVO page number is not an integer");
  // The logger is shared by name across the process, so the level is put back for the tests that
  // follow.
  log.set_level(host::LogLevel::NOTSET);
}

TEST(DUVOConnector, ConstructionNeedsBothSettings) {
  const std::optional<std::string> url("https://platform.example");
  const std::optional<std::string> key("k");
  // Covers an empty URL, an absent key and both absent: an empty text has to be refused just as a
  // missing one is.
  for (auto [u, k] : {std::pair{std::optional<std::string>(""), key}, std::pair{url, std::optional<std::string>()},
                      std::pair{std::optional<std::string>(), std::optional<std::string>()}}) {
    try {
      DUVOConnector connector(u, k);
      // Reached only when the constructor did not throw. It records the failure and lets the other
      // pairs run.
      ADD_FAILURE() << "built";
    } catch (const host::ValueError& error) {
      EXPECT_STREQ(error.what(), "DUVO_API_BASE_URL and DUVO_API_KEY must be provided");
    }
  }
  DUVOConnector connector(url, key);
  EXPECT_TRUE(connector.duvo.has_value());
}

}  // namespace
}  // namespace tavren_agents::tools
