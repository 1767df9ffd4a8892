// How a reply stream folds into one result, and the one-result calls end to end.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "host/json.hpp"
#include "host/task.hpp"
#include "tavren_agents/utils/a2a_connector.hpp"

namespace tavren_agents::utils {
namespace {

// Folds chunks the way asend_to_agent does.
host::JsonObject fold(const std::vector<std::string>& chunks) {
  // The fold starts from an error record, so a stream that delivers no chunk ends as "No response
  // received" without a special case.
  host::JsonObject result = A2AConnector::_create_error_response("error", "No response received");
  std::optional<host::Json> last_time;
  for (const auto& text : chunks) {
    host::JsonObject chunk = host::parse_json(text).as_object();
    host::JsonObject merged = A2AConnector::_merge_stream_chunk_into_final(chunk, result);
    // An error chunk ends the fold at once: the merged error record is returned, later chunks are
    // not read and the metadata steps are skipped.
    if (merged.at("status") == host::Json("error")) return merged;
    A2AConnector::_handle_chunk_metadata(chunk, result, last_time);
  }
  // Runs once after the last chunk, because only then is it known whether the final metadata still
  // needs the time remembered in last_time.
  A2AConnector::_ensure_final_metadata_time(result, last_time);
  return result;
}

// Each case compares the whole result, so an additional or missing key fails as well as a wrong
// value.
TEST(A2AConnectorMerge, FoldsLastChunkAndFinalArtifacts) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::string expected;   // the whole result
  };
  // Many chunks leave out keys on purpose, and the expected results show the defaults: "working"
  // for the state, empty strings for content and ids. The closing-status cases cover three
  // relations between answer and closing text: unrelated texts are joined with a newline, a text
  // already contained in the answer adds nothing, and a text containing the whole answer replaces
  // it. In all three the result stays final although the closing chunk itself is not. In the error
  // case the partial content gives way to the cause, and the error_type becomes "error".
  const std::vector<Case> cases{
      {"nothing received", {},
       R"({"status":"error","task_state":"failed","content":"No response received","task_id":"","context_id":"","final":true,)"
       R"("artifacts":[],"error_type":"error","message":"An unexpected error occurred: No response received"})"},
      {"last final chunk wins",
       {R"({"status":"success","task_state":"working","content":"a","task_id":"t","context_id":"c","final":false,"timestamp":"x"})",
        R"({"status":"success","task_state":"completed","content":"b","task_id":"t","context_id":"c","final":true,"artifacts":[{"n":1}]})"},
       R"({"status":"success","task_state":"completed","content":"b","task_id":"t","context_id":"c","final":true,"artifacts":[{"n":1}]})"},
      {"content is not accumulated; a later non-final chunk keeps earlier final artifacts",
       {R"({"status":"success","content":"a","final":true,"artifacts":[{"n":1}]})", R"({"status":"success","final":false})"},
       R"({"status":"success","task_state":"working","content":"","task_id":"","context_id":"","final":false,"artifacts":[{"n":1}]})"},
      {"a final chunk without artifacts empties the list",
       {R"({"status":"success","final":true,"artifacts":[{"n":1}]})", R"({"status":"success","final":true})"},
       R"({"status":"success","task_state":"working","content":"","task_id":"","context_id":"","final":true,"artifacts":[]})"},
      {"a closing completed status keeps the answer and adds what it says",
       {R"({"status":"success","task_state":"working","content":"Sunny.","task_id":"t","context_id":"c","final":true,"artifacts":[{"n":1}]})",
        R"({"status":"success","task_state":"completed","content":"Anything else?","task_id":"t","context_id":"c","final":false})"},
       R"({"status":"success","task_state":"completed","content":"Sunny.\nAnything else?","task_id":"t","context_id":"c","final":true,"artifacts":[{"n":1}]})"},
      {"a closing status that repeats part of the answer adds nothing",
       {R"({"status":"success","content":"It is sunny. Take a hat.","final":true})",
        R"({"status":"success","task_state":"completed","content":"Take a hat.","final":false})"},
       R"({"status":"success","task_state":"completed","content":"It is sunny. Take a hat.","task_id":"","context_id":"","final":true,"artifacts":[]})"},
      {"a closing status that holds the whole answer and more replaces it",
       {R"({"status":"success","content":"Sunny.","final":true})",
        R"({"status":"success","task_state":"completed","content":"Sunny. Anything else?","final":false})"},
       R"({"status":"success","task_state":"completed","content":"Sunny. Anything else?","task_id":"","context_id":"","final":true,"artifacts":[]})"},
      {"a completed status with no answer before it is the answer, and ends the task",
       {R"({"status":"success","task_state":"working","content":"Thinking","final":false})",
        R"({"status":"success","task_state":"completed","content":"It is sunny.","final":false})"},
       R"({"status":"success","task_state":"completed","content":"It is sunny.","task_id":"","context_id":"","final":true,"artifacts":[]})"},
      {"a stream error reports its cause",
       {R"({"status":"success","content":"partial","final":false})",
        R"({"status":"error","task_state":"failed","content":"Connection refused","task_id":"","context_id":"","final":true,"artifacts":[],"error_type":"client_side_exception"})"},
       R"({"status":"error","task_state":"failed","content":"Connection refused","task_id":"","context_id":"","final":true,)"
       R"("artifacts":[],"error_type":"error","message":"An unexpected error occurred: Connection refused"})"},
  };
  // The case name is printed on failure, since the loop would otherwise not show which row broke.
  for (const auto& c : cases) EXPECT_EQ(host::Json(fold(c.chunks)), host::parse_json(c.expected)) << c.name;
}

TEST(A2AConnectorMerge, RestoresTheLastSeenTimeOnTheFinalMetadata) {
  // The time is pasted in as raw JSON, which lets a row supply a number, a quoted string or null.
  // The doubled braces are format escapes for single ones.
  auto chunk = [](std::string_view time) {
    return fmt::format(R"({{"status":"success","final":true,"metadata":{{"kind":"k","time":{}}}}})", time);
  };
  struct Case {
    std::vector<std::string> times;
    std::string expected;   // the final "time", or "absent"
  };
  // A last time of zero, a string or null gives way to the latest usable one: 1.5, 2.5, 0 ends as
  // 2.5. The two tiny negatives probe FLOAT_EPSILON (1e-10): -5e-11 lies within it and counts as
  // zero, while -1e-10 sits exactly on the bound and is kept, as is -3. A lone 0 stays, because
  // there is no earlier time to restore.
  const std::vector<Case> cases{
      {{"1.5", "2.5", "0"}, "2.5"},       {{"2.5", "\"soon\""}, "2.5"},  {{"2.5", "null"}, "2.5"},
      {{"2.5", "-5e-11"}, "2.5"},         {{"2.5", "-1e-10"}, "-1e-10"}, {{"2.5", "-3"}, "-3"},
      {{"3", "0"}, "3"},                  {{"0"}, "0"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> chunks;
    for (const auto& t : c.times) chunks.push_back(chunk(t));
    host::JsonObject result = fold(chunks);
    EXPECT_EQ(result.at("metadata").at("time"), host::parse_json(c.expected)) << c.expected;
  }
  // A chunk without time leaves it absent when nothing positive came before.
  EXPECT_FALSE(fold({R"({"status":"success","final":true,"metadata":{"kind":"k"}})"}).at("metadata").as_object().contains("time"));
  // Empty metadata does not replace the earlier one; metadata of another kind is kept as it is.
  auto kept = fold({R"({"status":"success","metadata":{"kind":"first"}})", R"({"status":"success","metadata":{}})"});
  // The second chunk's empty object must not wipe out what the first one brought.
  EXPECT_EQ(kept.at("metadata").at("kind"), host::Json("first"));
  // Metadata that is an array rather than an object passes through unchanged, with no time added.
  EXPECT_EQ(fold({R"({"status":"success","metadata":["x"]})"}).at("metadata"), host::parse_json(R"(["x"])"));
}

// Points at a loopback port where no server is expected, so the connection fails without any
// outside network.
a2a::AgentCard unreachable_card() {
  a2a::AgentCard card;
  card.name = "nobody";
  card.url = "http://127.0.0.1:1/";
  return card;
}

TEST(A2AConnectorSend, UnreachableAgentGivesOneErrorChunkAndAnErrorResultWithItsCause) {
  // Reads the stream to its end on a loop of its own and returns the chunks, so the checks can run
  // outside the coroutine.
  auto chunks = host::run_blocking([]() -> host::Task<std::vector<host::JsonObject>> {
    std::vector<host::JsonObject> out;
    auto stream = A2AConnector::astream_to_agent(unreachable_card(), "hi");
    while (auto chunk = co_await stream.next()) out.push_back(std::move(*chunk));
    co_return out;
  }());
  // An assertion rather than an expectation, because the lines below index the first chunk and
  // must not run on an empty list.
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].at("error_type"), host::Json("client_side_exception"));
  // The streamed error chunk has no "message"; that key belongs to the error record of the
  // one-result calls, as the first fold case shows.
  EXPECT_FALSE(chunks[0].contains("message"));
  std::string cause(chunks[0].at("content").as_string());
  // Checked here because the same text is the expected content of both results below; an empty
  // cause would make that comparison meaningless.
  EXPECT_FALSE(cause.empty());

  // From a plain thread and from inside a running loop, the same error result.
  host::JsonObject plain = A2AConnector::send_to_agent(unreachable_card(), "hi");
  // The blocking call is made from a coroutine, so a loop is already running on this thread and
  // the request has to run on another one.
  host::JsonObject nested = host::run_blocking(
      []() -> host::Task<host::JsonObject> { co_return A2AConnector::send_to_agent(unreachable_card(), "hi"); }());
  for (const auto& result : {plain, nested}) {
    EXPECT_EQ(result.at("status"), host::Json("error"));
    // The result carries the same cause as the stream's chunk, not a general text in its place.
    EXPECT_EQ(result.at("content"), host::Json(cause));
  }

  // An explicit null for "http_kwargs" is not treated like an absent option. It comes back as an
  // error result instead of an exception, and the content has to name the option so that the
  // caller can find the mistake.
  host::JsonObject bad_options = A2AConnector::send_to_agent(unreachable_card(), "hi", {{"http_kwargs", nullptr}});
  EXPECT_EQ(bad_options.at("status"), host::Json("error"));
  EXPECT_NE(std::string(bad_options.at("content").as_string()).find("http_kwargs"), std::string::npos);
}

}  // namespace
}  // namespace tavren_agents::utils
