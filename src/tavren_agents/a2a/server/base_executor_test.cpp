// The base executor driven by scripted agent streams: what a client receives for each shape of
// stream, cancellation (also from another loop than the run's), turn-taking and the per-task state.
#include "tavren_agents/a2a/server/base_executor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/generator.hpp"
#include "host/logging.hpp"
#include "host/sync.hpp"
#include "host/testing/arrivals.hpp"
#include "host/testing/loop_threads.hpp"
#include "net/testing/async_test.hpp"
#include "platform/a2a/events.hpp"
#include "platform/a2a/helpers.hpp"
#include "platform/a2a/request_handler.hpp"
#include "platform/a2a/task_store.hpp"
#include "platform/a2a/testing/scripted_executor.hpp"
#include "tavren_agents/a2a/server/testing/scripted_stream.hpp"

namespace tavren_agents::a2a::server {
namespace {

using testing::Hang;
using testing::ScriptedStreamExecutor;
using testing::describe;
using testing::drain;
using testing::event_of;
using testing::request;

using Lines = std::vector<std::string>;

struct StreamCase {
  std::string name;
  std::vector<types::A2AEvent> events;
  Lines expected;
  bool raise_at_end = false;
};

host::JsonObject tool_result(std::string name, std::string content) {
  host::JsonObject event = event_of("tool_result", std::move(content));
  host::JsonObject info;
  info["name"] = std::move(name);
  event["tool_info"] = std::move(info);
  return event;
}

host::JsonObject failure_record(std::string content) {
  host::JsonObject record;
  record["status"] = "failed";
  record["content"] = std::move(content);
  return record;
}

host::JsonObject final_error(std::string content) {
  host::JsonObject event = event_of("error", std::move(content));
  event["is_final"] = true;
  return event;
}

TEST(BaseA2AExecutorTest, StreamShapesReachTheClientAsTaskEvents) {
  std::vector<StreamCase> cases;
  cases.push_back({"chunks then final: the final text replaces the streamed pieces",
                   {event_of("status_update", "Thinking"), event_of("content_chunk", "a"),
                    event_of("content_chunk", "b"), event_of("final_response", "ab")},
                   {"status submitted", "status working", "status working N Thinking",
                    "artifact streaming_response append=F last=F text=a",
                    "artifact streaming_response append=T last=F text=b",
                    "artifact streaming_response append=F last=T text=ab",
                    "status completed FINAL Task completed successfully."}});
  cases.push_back({"chunks then the closing placeholder: the streamed pieces stay the answer",
                   {event_of("content_chunk", "a"), event_of("content_chunk", "b"),
                    event_of("final_response", "Stream finished.")},
                   {"status submitted", "status working", "artifact streaming_response append=F last=F text=a",
                    "artifact streaming_response append=T last=F text=b",
                    "artifact streaming_response append=F last=T text=ab",
                    "status completed FINAL Task completed successfully."}});
  cases.push_back({"chunks then a different whole answer: it replaces the pieces",
                   {event_of("content_chunk", "draft"), event_of("final_response", "The answer.")},
                   {"status submitted", "status working", "artifact streaming_response append=F last=F text=draft",
                    "artifact streaming_response append=F last=T text=The answer.",
                    "status completed FINAL Task completed successfully."}});
  cases.push_back({"tool call and result, then a final without chunks",
                   {event_of("tool_call", "Calling get_weather"), tool_result("get_weather", "sunny"),
                    event_of("final_response", "It is sunny")},
                   {"status submitted", "status working", "status working N Calling get_weather",
                    "status working N Completed get_weather",
                    "artifact final_response append=F last=T text=It is sunny",
                    "status completed FINAL Task completed successfully."}});
  cases.push_back({"the closing placeholder with nothing streamed is no answer",
                   {event_of("final_response", "Stream finished.")},
                   {"status submitted", "status working", "status completed FINAL Task completed successfully."}});
  cases.push_back({"final with empty content sends no artifact",
                   {event_of("final_response", "")},
                   {"status submitted", "status working", "status completed FINAL Task completed successfully."}});
  cases.push_back({"a final error event fails the task once",
                   {event_of("content_chunk", "a"), final_error("model down")},
                   {"status submitted", "status working", "artifact streaming_response append=F last=F text=a",
                    "status failed FINAL model down"}});
  cases.push_back({"an error event that is not final is progress, and the run's answer completes the task",
                   {event_of("error", "Error in sub: quota exhausted"), event_of("final_response", "my own answer")},
                   {"status submitted", "status working", "status working N Error in sub: quota exhausted",
                    "artifact final_response append=F last=T text=my own answer",
                    "status completed FINAL Task completed successfully."}});
  cases.push_back({"an error event after chunks, then the end: the error is the outcome, not the pieces",
                   {event_of("content_chunk", "a"), event_of("error", "Error: the store refused")},
                   {"status submitted", "status working", "artifact streaming_response append=F last=F text=a",
                    "status working N Error: the store refused", "status failed FINAL Error: the store refused"}});
  cases.push_back({"an error event the run recovered from, answered after it, then the end: the answer completes",
                   {event_of("content_chunk", "a"), event_of("error", "Error in tool: timed out"),
                    event_of("content_chunk", "b")},
                   {"status submitted", "status working", "artifact streaming_response append=F last=F text=a",
                    "status working N Error in tool: timed out", "artifact streaming_response append=T last=F text=b",
                    "artifact streaming_response append=F last=T text=ab",
                    "status completed FINAL Task completed successfully."}});
  cases.push_back({"a failure record without event type fails the task",
                   {event_of("status_update", "Working"), failure_record("Error: boom")},
                   {"status submitted", "status working", "status working N Working",
                    "status failed FINAL Error: boom"}});
  cases.push_back({"early end after chunks completes with the answer so far",
                   {event_of("content_chunk", "a"), event_of("content_chunk", "b")},
                   {"status submitted", "status working", "artifact streaming_response append=F last=F text=a",
                    "artifact streaming_response append=T last=F text=b",
                    "artifact streaming_response append=F last=T text=ab",
                    "status completed FINAL Task completed successfully."}});
  cases.push_back({"early end with nothing streamed fails the task",
                   {event_of("status_update", "Working")},
                   {"status submitted", "status working", "status working N Working",
                    "status failed FINAL The agent's stream ended without an answer."}});
  cases.push_back({"events after the final response are never read",
                   {event_of("final_response", "done"), event_of("content_chunk", "late")},
                   {"status submitted", "status working", "artifact final_response append=F last=T text=done",
                    "status completed FINAL Task completed successfully."}});
  cases.push_back({"an unknown event type changes nothing",
                   {event_of("thinking", "hmm"), event_of("final_response", "ok")},
                   {"status submitted", "status working", "artifact final_response append=F last=T text=ok",
                    "status completed FINAL Task completed successfully."}});
  cases.push_back({"a stream that raises is failed once by the base",
                   {event_of("content_chunk", "a")},
                   {"status submitted", "status working", "artifact streaming_response append=F last=F text=a",
                    "status failed FINAL Error during execution: boom"},
                   true});

  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto executor = std::make_shared<ScriptedStreamExecutor>(c.events);
    executor->raise_at_end = c.raise_at_end;
    Lines lines = net::testing::run([&]() -> host::Task<Lines> {
      ::a2a::EventQueue queue;
      ::a2a::RequestContext context = request("what is the weather", "t1", "c1");
      co_await executor->execute(context, queue);
      co_return describe(drain(queue));
    });
    EXPECT_EQ(lines, c.expected);
    int finals = 0;
    for (const auto& sent : executor->statuses_sent) finals += sent.final ? 1 : 0;
    EXPECT_EQ(finals, 1);
    EXPECT_TRUE(executor->_active_tasks.empty());
    EXPECT_TRUE(executor->_task_start_times.empty());
    EXPECT_TRUE(executor->_streaming_artifact_ids.empty());
  }
}

TEST(BaseA2AExecutorTest, AnswerPiecesShareOneArtifactIdAndTimeIsStamped) {
  std::vector<types::A2AEvent> events = {event_of("content_chunk", "a"), event_of("content_chunk", "b"),
                                         event_of("final_response", "ab")};
  auto executor = std::make_shared<ScriptedStreamExecutor>(events);
  auto sent = net::testing::run([&]() -> host::Task<std::vector<::a2a::Event>> {
    ::a2a::EventQueue queue;
    ::a2a::RequestContext context = request("q", "t1", "c1");
    co_await executor->execute(context, queue);
    co_return drain(queue);
  });
  std::vector<std::string> ids;
  double last_time = -1;
  for (const auto& event : sent) {
    if (const auto* artifact = std::get_if<::a2a::TaskArtifactUpdateEvent>(&event)) {
      ids.push_back(artifact->artifact.artifact_id);
      ASSERT_TRUE(artifact->metadata && artifact->metadata->contains("time"));
      const double t = artifact->metadata->at("time").as_double();
      EXPECT_GE(t, last_time);
      last_time = t;
      EXPECT_EQ(artifact->artifact.description.value_or(""), "Streaming response from the agent.");
    }
  }
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(ids[1], ids[2]);
}

TEST(BaseA2AExecutorTest, EventMetadataMergesRequestAndEventExceptForStatusUpdates) {
  host::JsonObject own;
  own["kind"] = "b";
  own["step"] = 1;
  host::JsonObject call = event_of("tool_call", "");
  call["metadata"] = own;
  host::JsonObject info;
  info["tool_calls"] = host::JsonArray{};
  call["tool_info"] = info;
  host::JsonObject status = event_of("status_update", "s");
  status["metadata"] = own;
  std::vector<types::A2AEvent> events = {call, status, event_of("final_response", "x")};
  auto executor = std::make_shared<ScriptedStreamExecutor>(events);
  auto sent = net::testing::run([&]() -> host::Task<std::vector<::a2a::Event>> {
    ::a2a::EventQueue queue;
    host::JsonObject metadata;
    metadata["kind"] = "a";
    metadata["user"] = "u1";
    ::a2a::RequestContext context = request("q", "t1", "c1", metadata);
    co_await executor->execute(context, queue);
    co_return drain(queue);
  });
  std::vector<host::JsonObject> working;
  for (const auto& event : sent)
    if (const auto* s = std::get_if<::a2a::TaskStatusUpdateEvent>(&event); s && s->metadata) working.push_back(*s->metadata);
  // submitted and started carry no metadata of ours; then the tool call and the status update.
  ASSERT_GE(working.size(), 3u);
  const host::JsonObject& tool_call = working[0];
  EXPECT_EQ(tool_call.at("kind"), "b");
  EXPECT_EQ(tool_call.at("user"), "u1");
  EXPECT_TRUE(tool_call.contains("tool_info"));
  EXPECT_TRUE(tool_call.contains("time"));
  const host::JsonObject& update = working[1];
  EXPECT_FALSE(update.contains("user"));
  EXPECT_EQ(update.at("kind"), "b");
  EXPECT_TRUE(update.contains("time"));
}

TEST(BaseA2AExecutorTest, InitialChecksFailMessagesWithoutText) {
  auto executor = std::make_shared<ScriptedStreamExecutor>(std::vector<types::A2AEvent>{});
  Lines no_text = net::testing::run([&]() -> host::Task<Lines> {
    ::a2a::EventQueue queue;
    ::a2a::RequestContext context = request("", "t1", "c1");
    context.params->message.parts.clear();
    host::JsonObject data;
    data["x"] = 1;
    context.params->message.parts.push_back(::a2a::DataPart{data, std::nullopt});
    co_await executor->execute(context, queue);
    co_return describe(drain(queue));
  });
  EXPECT_EQ(no_text, (Lines{"status failed FINAL Extracted query is empty."}));
  Lines no_parts = net::testing::run([&]() -> host::Task<Lines> {
    ::a2a::EventQueue queue;
    ::a2a::RequestContext context = request("", "t1", "c1");
    context.params->message.parts.clear();
    co_await executor->execute(context, queue);
    co_return describe(drain(queue));
  });
  EXPECT_EQ(no_parts, (Lines{"status failed FINAL No message content provided."}));
  EXPECT_EQ(executor->streams_opened, 0);
}

TEST(BaseA2AExecutorTest, QueryJoinsTextPartsAndKnownTasksAreNotSubmittedAgain) {
  auto executor = std::make_shared<ScriptedStreamExecutor>(std::vector<types::A2AEvent>{event_of("final_response", "ok")});
  Lines lines = net::testing::run([&]() -> host::Task<Lines> {
    ::a2a::EventQueue queue;
    ::a2a::RequestContext context = request("a", "t1", "c1");
    context.params->message.parts.push_back(::a2a::TextPart{" b ", std::nullopt});
    context.current_task.emplace();
    co_await executor->execute(context, queue);
    co_return describe(drain(queue));
  });
  EXPECT_EQ(executor->last_query, "a\n b ");
  EXPECT_EQ(lines.front(), "status working");
}

TEST(BaseA2AExecutorTest, RequestMetadataIsLoggedWithItsValuesWithheld) {
  auto capture = std::make_shared<host::CapturingHandler>();
  host::Logger& logger = host::get_logger("tavren_agents.a2a.server.base_executor");
  const int old_level = logger.level();
  logger.set_level(host::LogLevel::DEBUG);
  logger.add_handler(capture);
  ScriptedStreamExecutor executor{std::vector<types::A2AEvent>{}};
  ::a2a::RequestContext context = request("q", "t1", "c1");
  host::JsonObject metadata;
  metadata["api_key"] = "sk-very-secret";
  metadata["user_id"] = "u1";
  context.params->metadata = metadata;
  host::JsonObject extracted = executor._extract_metadata(context);
  logger.remove_handler(capture);
  logger.set_level(old_level);
  EXPECT_EQ(extracted.at("api_key"), "sk-very-secret");
  ASSERT_EQ(capture->size(), 1u);
  EXPECT_EQ(capture->messages().front(), "Final extracted metadata: {'api_key': '***', 'user_id': '***'}");
}

host::JsonObject artifact_payload(std::string name, std::string mime, std::string text) {
  host::JsonObject payload;
  payload["artifact_type"] = "file";
  payload["data"] = host::base64_encode(text);
  payload["name"] = std::move(name);
  payload["description"] = "";
  payload["mime_type"] = std::move(mime);
  payload["metadata"] = nullptr;
  return payload;
}

TEST(BaseA2AExecutorTest, ArtifactsAreDeliveredOncePerTaskAsFileBytes) {
  host::JsonObject first = event_of("status_update", "made files");
  host::JsonArray payloads;
  payloads.push_back(artifact_payload("report.csv", "text/csv", "a,b\n1,2\n"));
  payloads.push_back(artifact_payload("report.csv", "text/csv", "a,b\n1,2\n"));  // duplicate
  host::JsonObject no_data = artifact_payload("empty.bin", "application/octet-stream", "");
  payloads.push_back(no_data);
  payloads.push_back("not a record");
  host::JsonObject with_text = artifact_payload("note", "image/png", "ignored");
  with_text["text"] = "plain words";
  payloads.push_back(with_text);
  first["artifacts"] = payloads;
  host::JsonObject last = event_of("final_response", "done");
  host::JsonArray again;
  again.push_back(artifact_payload("report.csv", "text/csv", "a,b\n1,2\n"));
  last["artifacts"] = again;
  auto executor = std::make_shared<ScriptedStreamExecutor>(std::vector<types::A2AEvent>{first, last});
  Lines lines = net::testing::run([&]() -> host::Task<Lines> {
    ::a2a::EventQueue queue;
    ::a2a::RequestContext context = request("q", "t1", "c1");
    co_await executor->execute(context, queue);
    co_return describe(drain(queue));
  });
  const std::string csv_bytes = host::base64_encode("a,b\n1,2\n");
  EXPECT_EQ(lines, (Lines{"status submitted", "status working",
                          "artifact report.csv append=- last=- file=text/csv:report.csv:" + csv_bytes,
                          "artifact note append=- last=- text=plain words", "status working N made files",
                          "artifact final_response append=F last=T text=done",
                          "status completed FINAL Task completed successfully."}));
}

// An "artifacts" value that is no list is walked element by element when it can be (a map by its
// keys, a text by its characters): each element fails as a payload of its own, logged, and the
// stream goes on. One that cannot be walked raises, and the stream fails.
TEST(BaseA2AExecutorTest, ArtifactsThatAreNoListAreWalkedWhenTheyCanBe) {
  struct Case {
    std::string name;
    host::Json artifacts;
    std::size_t failed_payloads;
    bool completes;
  };
  const std::vector<Case> cases = {{"map", host::JsonObject{{"a", 1}, {"b", 2}}, 2, true},
                                   {"text", "ab", 2, true},
                                   {"number", 5, 0, false},
                                   {"boolean", true, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = std::make_shared<host::CapturingHandler>();
    host::Logger& logger = host::get_logger("tavren_agents.a2a.server.base_executor");
    logger.add_handler(capture);
    host::JsonObject first = event_of("status_update", "made files");
    first["artifacts"] = c.artifacts;
    auto executor = std::make_shared<ScriptedStreamExecutor>(
        std::vector<types::A2AEvent>{first, event_of("final_response", "done")});
    Lines lines = net::testing::run([&]() -> host::Task<Lines> {
      ::a2a::EventQueue queue;
      ::a2a::RequestContext context = request("q", "t1", "c1");
      co_await executor->execute(context, queue);
      co_return describe(drain(queue));
    });
    logger.remove_handler(capture);
    std::size_t failed = 0;
    for (const auto& message : capture->messages())
      if (message.rfind("Failed to process artifact payload: ", 0) == 0) ++failed;
    EXPECT_EQ(failed, c.failed_payloads);
    EXPECT_EQ(lines.back() == "status completed FINAL Task completed successfully.", c.completes) << lines.back();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "status working N made files"), c.completes ? 1 : 0);
  }
}

TEST(BaseA2AExecutorTest, TwoMessagesForOneTaskTakeTurns) {
  std::vector<types::A2AEvent> events = {event_of("content_chunk", "first "), event_of("final_response", "first")};
  auto executor = std::make_shared<ScriptedStreamExecutor>(events);
  executor->pause_between_events = 0.05;
  auto [a, b] = net::testing::run([&]() -> host::Task<std::pair<Lines, Lines>> {
    ::a2a::EventQueue qa, qb;
    ::a2a::RequestContext ca = request("one", "t1", "c1");
    ::a2a::RequestContext cb = request("two", "t1", "c1");
    ca.current_task.emplace();
    cb.current_task.emplace();
    auto first = host::create_task(executor->execute(ca, qa));
    auto second = host::create_task(executor->execute(cb, qb));
    co_await first.result();
    co_await second.result();
    co_return std::make_pair(describe(drain(qa)), describe(drain(qb)));
  });
  const Lines expected = {"status working", "artifact streaming_response append=F last=F text=first ",
                          "artifact streaming_response append=F last=T text=first",
                          "status completed FINAL Task completed successfully."};
  EXPECT_EQ(a, expected);
  EXPECT_EQ(b, expected);
  EXPECT_EQ(executor->max_concurrent_streams, 1);
}

struct CancelCase {
  std::string name;
  Hang hang;
  std::string reply;
  Lines processing_side;  // what the execute request's queue holds after the run's first status
};

TEST(BaseA2AExecutorTest, CancelReportsOneFinalCanceledStatus) {
  std::vector<CancelCase> cases = {
      {"task ends by the cancellation", Hang::propagate, "status canceled FINAL Task cancelled successfully by client request.", {}},
      {"task swallows the cancellation", Hang::swallow, "status canceled FINAL Task cancelled successfully by client request.", {}},
      {"task outlives the wait", Hang::slow,
       "status canceled FINAL Task cancellation requested; the task was still running after 0.1 seconds and stops in "
       "the background.",
       {}},
      {"task fails while winding down", Hang::fail,
       "status canceled FINAL Task cancelled, but an error occurred during its cleanup: boom", {}},
      {"task times out while winding down", Hang::time_out,
       "status canceled FINAL Task cancelled, but an error occurred during its cleanup: the search timed out", {}},
      {"task throws something other than an error while winding down", Hang::throw_int,
       "status canceled FINAL Task cancelled, but an error occurred during its cleanup: unknown error", {}},
  };
  for (const CancelCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto executor = std::make_shared<ScriptedStreamExecutor>(std::vector<types::A2AEvent>{event_of("status_update", "Working")});
    executor->hang = c.hang;
    executor->set_cancel_wait(0.1);
    Lines lines = net::testing::run([&]() -> host::Task<Lines> {
      ::a2a::EventQueue queue;
      ::a2a::RequestContext context = request("q", "t1", "c1");
      auto running = host::create_task(executor->execute(context, queue));
      for (int i = 0; i < 200 && !executor->hanging; ++i) co_await host::sleep(0.005);
      ::a2a::RequestContext cancel_context;
      cancel_context.task_id = "t1";
      cancel_context.context_id = "c1";
      co_await executor->cancel(cancel_context, queue);
      co_await host::wait_for(running.result(), 2.0);
      co_return describe(drain(queue));
    });
    const Lines expected = {"status submitted", "status working", "status working N Working", c.reply};
    EXPECT_EQ(lines, expected);
    int finals = 0;
    for (const auto& sent : executor->statuses_sent) finals += sent.final ? 1 : 0;
    EXPECT_EQ(finals, 1);
    EXPECT_TRUE(executor->_active_tasks.empty());
    EXPECT_TRUE(executor->_task_start_times.empty());
  }
}

TEST(BaseA2AExecutorTest, CancelWithoutARunningTask) {
  auto executor = std::make_shared<ScriptedStreamExecutor>(std::vector<types::A2AEvent>{});
  Lines lines = net::testing::run([&]() -> host::Task<Lines> {
    ::a2a::EventQueue queue;
    ::a2a::RequestContext context;
    context.task_id = "nope";
    context.context_id = "c1";
    co_await executor->cancel(context, queue);
    co_return describe(drain(queue));
  });
  EXPECT_EQ(lines, (Lines{"status canceled FINAL Task cancellation processed; task was not actively running or "
                          "already handled."}));
  EXPECT_TRUE(executor->_task_start_times.empty());
}

TEST(BaseA2AExecutorTest, CancellingTheExecuteRequestReportsCanceledOnce) {
  auto executor = std::make_shared<ScriptedStreamExecutor>(std::vector<types::A2AEvent>{event_of("status_update", "Working")});
  executor->hang = Hang::propagate;
  Lines lines = net::testing::run([&]() -> host::Task<Lines> {
    ::a2a::EventQueue queue;
    ::a2a::RequestContext context = request("q", "t1", "c1");
    auto running = host::create_task(executor->execute(context, queue));
    for (int i = 0; i < 200 && !executor->hanging; ++i) co_await host::sleep(0.005);
    running.cancel();
    try {
      co_await host::wait_for(running.result(), 2.0);
    } catch (const host::CancelledError&) {
    }
    co_return describe(drain(queue));
  });
  EXPECT_EQ(lines.back(), "status canceled FINAL Task was cancelled by client.");
  EXPECT_TRUE(executor->_active_tasks.empty());
}

TEST(BaseA2AExecutorTest, UpdateStatusNeedsIdsAndKeepsFinalityFromParams) {
  ScriptedStreamExecutor executor{std::vector<types::A2AEvent>{}};
  net::testing::run([&]() -> host::Task<void> {
    ::a2a::EventQueue queue;
    ::a2a::TaskUpdater updater(queue, "t1", "c1");
    ::a2a::Message no_ids = ::a2a::new_agent_text_message("x");
    CO_EXPECT_THROW(co_await executor._update_status(updater, ::a2a::TaskState::failed, no_ids, std::nullopt), host::ValueError);
    ::a2a::Message with_ids = ::a2a::new_agent_text_message("x", "c1", "t1");
    co_await executor._update_status(updater, ::a2a::TaskState::failed, with_ids, std::nullopt);
    auto event = queue.try_dequeue();
    CO_ASSERT_TRUE(event.has_value());
    const auto& status = std::get<::a2a::TaskStatusUpdateEvent>(*event);
    EXPECT_FALSE(status.final);
    EXPECT_EQ(status.task_id, "t1");
    EXPECT_EQ(status.metadata->size(), 1u);
    EXPECT_EQ(status.metadata->at("time").as_double(), 0.0);
  });
}

// The trailing arguments that may be left out: no status parameters, no request metadata, no task
// id for an artifact, no metadata for a sent artifact, no context id for a processing run.
TEST(BaseA2AExecutorTest, TrailingArgumentsMayBeLeftOut) {
  ScriptedStreamExecutor executor{std::vector<types::A2AEvent>{}};
  BaseA2AExecutor& base = executor;
  auto sent = net::testing::run([&]() -> host::Task<std::vector<::a2a::Event>> {
    ::a2a::EventQueue queue;
    ::a2a::TaskUpdater updater(queue, "t1", "c1");
    ::a2a::Message plain = ::a2a::new_agent_text_message("plain", "c1", "t1");
    co_await base._update_status(updater, ::a2a::TaskState::working, std::move(plain));
    types::A2AEvent call = event_of("tool_call", "calling");
    co_await base._handle_tool_call_event(call, updater, "t1", "c1");
    types::A2AEvent result = event_of("tool_result", "result");
    co_await base._handle_tool_result_event(result, updater, "t1", "c1");
    types::A2AEvent update = event_of("status_update", "dispatched");
    co_await base._handle_stream_event(update, updater, "t1", "c1", queue);
    host::Json payload = artifact_payload("a.bin", "application/octet-stream", "x");
    co_await base._handle_artifact_event(payload, updater);
    std::vector<::a2a::Part> parts;
    parts.push_back(::a2a::TextPart{"y", std::nullopt});
    ::a2a::Artifact artifact = ::a2a::new_artifact(std::move(parts), "b");
    co_await base._send_artifact_to_client(std::move(artifact), updater);
    auto ends_at_once = []() -> host::Task<void> { co_return; };
    host::Task<void> run = ends_at_once();
    co_await base._execute_agent_processing(std::move(run), updater, "t1");
    co_return drain(queue);
  });
  EXPECT_EQ(describe(sent), (Lines{"status working N plain", "status working N calling", "status working N result",
                                   "status working N dispatched",
                                   "artifact a.bin append=- last=- file=application/octet-stream:a.bin:" +
                                       host::base64_encode("x"),
                                   "artifact b append=- last=- text=y",
                                   "status failed FINAL The agent's stream ended without an answer."}));
  ASSERT_EQ(sent.size(), 7u);
  // Without a task id an artifact is neither timed nor remembered; without metadata it has none.
  const auto& timed = std::get<::a2a::TaskArtifactUpdateEvent>(sent[4]);
  EXPECT_TRUE(timed.metadata && timed.metadata->empty());
  EXPECT_FALSE(std::get<::a2a::TaskArtifactUpdateEvent>(sent[5]).metadata.has_value());
  EXPECT_EQ(std::get<::a2a::TaskStatusUpdateEvent>(sent[6]).context_id, "c1");
}

// An executor whose run waits until it is let go (when given) or cancelled, and tells when it has
// started. Its run may be cancelled from any loop.
class WaitingExecutor : public BaseA2AExecutor {
 public:
  host::AsyncEvent started;
  host::AsyncEvent let_go;

  host::Task<void> execute(::a2a::RequestContext& context, ::a2a::EventQueue& event_queue) override {
    InitialExecuteChecks checks = co_await _handle_initial_execute_checks(context, event_queue);
    if (!checks.updater) co_return;
    co_await _execute_agent_processing(wait(), *checks.updater, *context.task_id, context.context_id);
  }

 private:
  host::Task<void> wait() {
    started.set();
    co_await let_go.wait();
  }
};

// Cancel requests served on another io thread than the task's run: one for a run that waits, and
// one that comes in as the run ends by itself (a few rounds of it, as where it meets the run
// varies). Each request returns, and the run is over after it.
TEST(BaseA2AExecutorConcurrency, CancelRequestsOnAnotherLoopThanTheRun) {
  for (int round = 0; round < 8; ++round) {
    const bool ends_by_itself = round > 0;
    SCOPED_TRACE(ends_by_itself ? "run ends by itself" : "run waits");
    auto executor = std::make_shared<WaitingExecutor>();
    ::a2a::EventQueue run_queue;
    ::a2a::EventQueue cancel_queue;
    ::a2a::RequestContext context = request("q", "t1", "c1");
    ::a2a::RequestContext cancel_context;
    cancel_context.task_id = "t1";
    cancel_context.context_id = "c1";
    {
      host::testing::LoopThreads loops(2);
      host::run_blocking([&]() -> host::Task<void> {
        auto served = host::create_task(host::run_on(loops.at(0), executor->execute(context, run_queue)));
        co_await executor->started.wait();
        if (ends_by_itself) executor->let_go.set();
        co_await host::run_on(loops.at(1), executor->cancel(cancel_context, cancel_queue));
        co_await host::wait_for(served.result(), 10.0);
      }());
    }
    const Lines cancelled = describe(drain(cancel_queue));
    if (!ends_by_itself) {
      EXPECT_EQ(cancelled, (Lines{"status canceled FINAL Task cancelled successfully by client request."}));
      EXPECT_EQ(describe(drain(run_queue)), (Lines{"status submitted", "status working"}));
    }
    const std::lock_guard maps_lock(executor->_task_maps_mutex);
    EXPECT_TRUE(executor->_active_tasks.empty());
  }
}

// Two runs of one task, each waiting until it is let go, the first on one io thread and the second
// on another. The first run's clean-up holds its loop, the first time the task's state is removed,
// until the test opens the way: a cancel request can then find that run still registered.
class HandOverExecutor : public BaseA2AExecutor {
 public:
  host::AsyncEvent first_started;
  host::AsyncEvent let_first_go;
  host::AsyncEvent second_started;
  host::AsyncEvent let_second_go;
  host::testing::Arrivals first_cleanup;

  host::Task<void> execute(::a2a::RequestContext& context, ::a2a::EventQueue& event_queue) override {
    InitialExecuteChecks checks = co_await _handle_initial_execute_checks(context, event_queue);
    if (!checks.updater) co_return;
    co_await _execute_agent_processing(wait(runs_++ == 0), *checks.updater, *context.task_id, context.context_id);
  }

  void _remove_active_task(const std::string& task_id) override {
    if (!cleanup_held_.exchange(true)) first_cleanup.hold();
    BaseA2AExecutor::_remove_active_task(task_id);
  }

 private:
  host::Task<void> wait(bool first) {
    host::AsyncEvent& started = first ? first_started : second_started;
    host::AsyncEvent& go = first ? let_first_go : let_second_go;
    started.set();
    co_await go.wait();
  }

  std::atomic<int> runs_{0};
  std::atomic<bool> cleanup_held_{false};
};

// Opens the first run's clean-up, and once the second run has started, the way on for the loop.
host::Task<void> hand_over(HandOverExecutor& executor, host::testing::Arrivals& held_loop) {
  executor.first_cleanup.open();
  co_await executor.second_started.wait();
  held_loop.open();
}

// A cancel request finds the task's first run as that run ends; by the time it has reached the
// run's loop, the run has gone and the task's next message has started a second run on another
// io thread. The cancel leaves the second run's state alone, so that a later cancel request
// still stops it.
TEST(BaseA2AExecutorConcurrency, ACancelThatLandsAfterTheNextRunStartedLeavesThatRunAlone) {
  auto executor = std::make_shared<HandOverExecutor>();
  ::a2a::EventQueue first_queue;
  ::a2a::EventQueue second_queue;
  ::a2a::EventQueue stale_cancel_queue;
  ::a2a::EventQueue cancel_queue;
  ::a2a::RequestContext first = request("one", "t1", "c1");
  ::a2a::RequestContext second = request("two", "t1", "c1");
  ::a2a::RequestContext cancel_context;
  cancel_context.task_id = "t1";
  cancel_context.context_id = "c1";
  host::testing::Arrivals held_loop;
  bool second_registered = false;
  {
    host::testing::LoopThreads loops(2);
    host::run_blocking([&]() -> host::Task<void> {
      auto first_run = host::create_task(host::run_on(loops.at(0), executor->execute(first, first_queue)));
      co_await executor->first_started.wait();
      auto second_run = host::create_task(host::run_on(loops.at(1), executor->execute(second, second_queue)));
      executor->let_first_go.set();
      const bool cleaning = co_await host::to_thread([&] { return executor->first_cleanup.wait_for(1); });
      EXPECT_TRUE(cleaning);
      // The first run's loop, once its clean-up is over, waits until the second run has started;
      // only then does the cancel request's work there begin.
      boost::asio::post(loops.at(0), [&held_loop] { held_loop.hold(10); });
      auto handing_over = host::create_task(hand_over(*executor, held_loop));
      co_await executor->cancel(cancel_context, stale_cancel_queue);
      {
        const std::lock_guard maps_lock(executor->_task_maps_mutex);
        second_registered = executor->_active_tasks.count("t1") == 1;
      }
      co_await host::run_on(loops.at(1), executor->cancel(cancel_context, cancel_queue));
      executor->let_second_go.set();
      co_await host::wait_for(second_run.result(), 10.0);
      co_await host::wait_for(first_run.result(), 10.0);
      co_await handing_over.result();
    }());
  }
  EXPECT_TRUE(second_registered);
  EXPECT_EQ(describe(drain(cancel_queue)), (Lines{"status canceled FINAL Task cancelled successfully by client request."}));
  const std::lock_guard maps_lock(executor->_task_maps_mutex);
  EXPECT_TRUE(executor->_active_tasks.empty());
}

// Holds the canceled status a cancel request reports until it is let go: that cancel is then in
// flight at the executor, its run's task already over.
class CancelHeldExecutor : public WaitingExecutor {
 public:
  host::AsyncEvent cancel_held;
  host::AsyncEvent let_cancel_go;

  using BaseA2AExecutor::_update_status;
  host::Task<void> _update_status(::a2a::TaskUpdater& updater, ::a2a::TaskState state, ::a2a::Message message,
                                  std::optional<StatusUpdateParams> params) override {
    if (state == ::a2a::TaskState::canceled) {
      cancel_held.set();
      co_await let_cancel_go.wait();
    }
    co_await BaseA2AExecutor::_update_status(updater, state, std::move(message), std::move(params));
  }
};

host::Task<Lines> read_stream(host::AsyncGenerator<::a2a::Event> events) {
  std::vector<::a2a::Event> seen;
  try {
    while (auto event = co_await events.next()) seen.push_back(std::move(*event));
  } catch (const ::a2a::JsonRpcError&) {
  }
  co_return describe(seen);
}

// A served stream whose cancel is in flight at the executor when the server stops: the stop's
// cancellation of the run is not taken for the end of that cancel, so the stream still ends with
// a final canceled status and the store keeps the task canceled.
TEST(BaseA2AExecutorTest, AStopDuringACancelInFlightEndsTheStreamCanceled) {
  auto executor = std::make_shared<CancelHeldExecutor>();
  auto store = std::make_shared<::a2a::InMemoryTaskStore>();
  ::a2a::DefaultRequestHandler handler(executor, store);
  auto [streamed, stored] = net::testing::run([&]() -> host::Task<std::pair<Lines, ::a2a::TaskState>> {
    auto read = host::create_task(read_stream(handler.on_message_send_stream(::a2a::testing::user_text("q", "s1"))));
    co_await executor->started.wait();
    auto cancel = [](::a2a::DefaultRequestHandler& handler) -> host::Task<void> {
      ::a2a::TaskIdParams params{"s1", {}};
      try {
        (void)co_await handler.on_cancel_task(std::move(params));
      } catch (const ::a2a::JsonRpcError&) {
      }
    };
    auto cancelling = host::create_task(cancel(handler));
    co_await executor->cancel_held.wait();
    co_await host::wait_for(handler.on_server_stop(), 10.0);
    executor->let_cancel_go.set();
    Lines lines = co_await host::wait_for(read.result(), 10.0);
    co_await host::wait_for(cancelling.result(), 10.0);
    auto task = co_await store->get("s1");
    co_return std::make_pair(lines, task ? task->status.state : ::a2a::TaskState::unknown);
  });
  ASSERT_FALSE(streamed.empty());
  EXPECT_EQ(streamed.back().rfind("status canceled FINAL", 0), 0u) << streamed.back();
  EXPECT_EQ(stored, ::a2a::TaskState::canceled);
}

}  // namespace
}  // namespace tavren_agents::a2a::server
