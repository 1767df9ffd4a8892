/*
 * Feeds responses through a tracker and checks the time a final response ends up with.
 * final_time_after runs the common path: the earlier responses in order, then one final response
 * on the same tracker. The other checks cover responses that must stay as they are, the process
 * locale and the warning for null metadata.
 */
#include "tavren_agents/utils/metadata_time_tracker.hpp"

#include "tavren_agents/utils/logger_manager.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace tavren_agents::utils {
namespace {

host::Json response(const char* metadata, bool final = false) {
  host::JsonObject out{{"content", "x"}, {"metadata", host::parse_json(metadata)}};
  if (final) out["final"] = true;
  return out;
}

host::Json final_time_after(std::vector<host::Json> earlier, const char* final_metadata) {
  MetadataTimeTracker tracker;
  for (auto& r : earlier) tracker.update_response_metadata(r);
  auto last = response(final_metadata, true);
  tracker.update_response_metadata(last);
  const auto* time = last.at("metadata").as_object().if_contains("time");
  // The text "absent" lets a missing key be compared with a row's expected value like any other
  // result.
  return time ? *time : host::Json("absent");
}

TEST(MetadataTimeTracker, FillsFinalResponseTimes) {
  const auto seen = [] { return std::vector<host::Json>{response(R"({"time":3.5})")}; };
  // Step times given as text are summed but never count as a seen time.
  const auto steps = [] {
    // 1.0 and 2.5 sum to 3.5; the running step's -9 is passed over and the step without a time
    // adds nothing.
    return std::vector<host::Json>{response(R"({"kind":"agent_step","status":"finished","time":"1.0"})"),
                                   response(R"({"kind":"agent_step","status":"finished","time":"2.5"})"),
                                   response(R"({"kind":"agent_step","status":"running","time":-9})"),
                                   response(R"({"kind":"agent_step","status":"finished"})")};
  };
  struct Case {
    std::vector<host::Json> earlier;
    const char* final_metadata;
    host::Json expected;
  };
  // A time of 7 or -2 stands, while 0 and the text "12" give way to the 3.5 seen. In the row with
  // null, " 12 " was not a seen time, so the step total 12.0 is used. The last row is marked final
  // but has another kind, so no time is added.
  const Case cases[] = {
      {seen(), R"({"kind":"final_response","time":0})", 3.5},
      {steps(), R"({"kind":"final_response"})", 3.5},
      {{}, R"({"kind":"final_response"})", 0.0},
      {seen(), R"({"kind":"final_response","time":7})", 7},
      {seen(), R"({"kind":"final_response","time":-2})", -2},
      {seen(), R"({"kind":"final_response","time":-1e-11})", 3.5},
      {seen(), R"({"kind":"final_response","time":1e-11})", 1e-11},  // recorded first, then written back
      {seen(), R"({"kind":"final_response","time":"12"})", 3.5},
      {{response(R"({"kind":"agent_step","status":"finished","time":" 12 "})")}, R"({"kind":"final_response","time":null})", 12.0},
      {seen(), R"({"kind":"agent_default"})", "absent"},
  };
  for (const auto& c : cases) EXPECT_EQ(final_time_after(c.earlier, c.final_metadata), c.expected) << c.final_metadata;

  MetadataTimeTracker tracker;
  // The kind alone does not make a response final: without the flag nothing is written.
  auto not_final = response(R"({"kind":"final_response"})");
  tracker.update_response_metadata(not_final);
  EXPECT_FALSE(not_final.at("metadata").as_object().contains("time"));
  auto final_seven = response(R"({"kind":"final_response","time":7})", true);
  tracker.update_response_metadata(final_seven);
  EXPECT_EQ(tracker.last_seen_time(), 7.0);
}

// A host that set a locale with a decimal comma still reads "2.5" as two and a half.
TEST(MetadataTimeTracker, StepTimesAsTextIgnoreTheProcessLocale) {
  // Copied at once, because a later setlocale call may overwrite the text the returned pointer
  // leads to.
  const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  const char* comma_locale = nullptr;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
    if (std::setlocale(LC_NUMERIC, name)) {
      comma_locale = name;
      break;
    }
  if (!comma_locale) GTEST_SKIP() << "no locale with a decimal comma is installed";
  const host::Json time = final_time_after({response(R"({"kind":"agent_step","status":"finished","time":"2.5"})")},
                                           R"({"kind":"final_response"})");
  // Put back before the check, so that later tests run under the former locale.
  std::setlocale(LC_NUMERIC, previous.c_str());
  EXPECT_EQ(time, host::Json(2.5)) << comma_locale;
}

TEST(MetadataTimeTracker, LeavesOddResponsesAloneAndWarnsOnNullFinalMetadata) {
  MetadataTimeTracker tracker;
  host::Json null_response;
  EXPECT_TRUE(tracker.update_response_metadata(null_response).is_null());
  host::Json no_metadata = host::JsonObject{{"final", true}};
  EXPECT_EQ(tracker.update_response_metadata(no_metadata), host::Json(host::JsonObject{{"final", true}}));
  EXPECT_EQ(tracker.last_seen_time(), 0.0);
  EXPECT_EQ(tracker._get_total_time(), 0.0);

  auto capture = std::make_shared<host::CapturingHandler>();
  host::Logger& logger = LoggerManager::instance().get_logger("tavren_agents.utils.metadata_helper");
  logger.add_handler(capture);
  // The metadata key exists, so the response is not skipped, and its null value makes
  // _is_final_response throw.
  host::Json broken = host::JsonObject{{"final", true}, {"metadata", nullptr}};
  tracker.update_response_metadata(broken);
  // Taken off again because the logger outlives this test; the handler thus holds just the warning
  // of this one call.
  logger.remove_handler(capture);
  EXPECT_TRUE(broken.at("metadata").is_null());
  ASSERT_EQ(capture->size(), 1u);
  EXPECT_EQ(capture->messages()[0].rfind("Failed to update response metadata with time tracking: ", 0), 0u);
}

}  // namespace
}  // namespace tavren_agents::utils
