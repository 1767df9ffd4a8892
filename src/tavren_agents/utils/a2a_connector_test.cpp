// How the connector turns each kind of server event into a response chunk.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/json.hpp"
#include "platform/a2a/events.hpp"
#include "tavren_agents/utils/a2a_connector.hpp"

namespace tavren_agents::utils {
namespace {

a2a::Event event(std::string_view json) { return a2a::event_from_json(host::parse_json(json)); }

// Checks the listed members of a chunk; "-" as the expected text means "no chunk at all".
struct Case {
  std::string name;
  std::string event;
  std::string expected;   // a JSON object whose members the chunk must hold, or "-"
};

void expect_chunk(const Case& c, const std::optional<host::JsonObject>& chunk) {
  if (c.expected == "-") {
    EXPECT_FALSE(chunk) << c.name << ": " << (chunk ? host::to_json_text(*chunk) : "");
    return;
  }
  if (!chunk) {
    ADD_FAILURE() << c.name << ": no chunk";
    return;
  }
  host::JsonObject expected = host::parse_json(c.expected).as_object();
  for (const auto& member : expected) {
    const host::Json* got = host::find(*chunk, member.key());
    if (member.key() == "metadata" && got) {
      for (const auto& m : member.value().as_object())
        EXPECT_EQ(got->as_object().at(m.key()), m.value()) << c.name << ": metadata." << m.key();
      continue;
    }
    EXPECT_TRUE(got && *got == member.value())
        << c.name << ": " << member.key() << " is " << (got ? host::to_json_text(*got) : "absent");
  }
}

std::string status(std::string_view state, bool final, std::string_view parts, std::string_view metadata = "null") {
  return fmt::format(
      R"J({{"kind":"status-update","taskId":"t","contextId":"c","final":{},"metadata":{},)J"
      R"J("status":{{"state":"{}","timestamp":"2024-05-01T10:00:00+00:00","message":{{"kind":"message","role":"agent","messageId":"m","parts":{}}}}}}})J",
      final ? "true" : "false", metadata, state, parts);
}

constexpr std::string_view kNoText = "[]";
std::string text_parts(std::string_view a) { return fmt::format(R"J([{{"kind":"text","text":"{}"}}])J", a); }

TEST(A2AConnectorChunks, StatusUpdatesAndMessages) {
  const std::string two_calls = R"J({"tool_info":{"tool_calls":[{"name":"get_weather"},{"name":"get_weather"}]}})J";
  const std::vector<Case> cases{
      {"tool calls, empty text", status("working", false, text_parts(""), two_calls),
       R"J({"status":"success","task_state":"working","content":"Processing with tools: get_weather, get_weather",)J"
       R"J("final":false,"timestamp":"2024-05-01T10:00:00+00:00","metadata":{"status":"running","kind":"agent_thinking_step"}})J"},
      {"tool calls, own text", status("working", false, text_parts("Looking up"), two_calls), R"J({"content":"Looking up"})J"},
      {"last call has output",
       status("working", false, kNoText, R"J({"tool_info":{"tool_calls":[{"name":"a"},{"name":"b","output":"x"}]}})J"),
       R"J({"content":"Completed a, b","metadata":{"status":"finished"}})J"},
      {"tool result", status("completed", true, kNoText, R"J({"tool_info":{"name":"clock","output":"12:00"}})J"),
       R"J({"content":"Completed clock","task_state":"working"})J"},
      {"empty tool info goes the text path", status("working", false, text_parts("hi"), R"J({"tool_info":{}})J"),
       R"J({"content":"hi","metadata":{"kind":"agent_default"}})J"},
      {"null tool info goes the text path", status("working", false, text_parts("hi"), R"J({"tool_info":null})J"),
       R"J({"content":"hi","metadata":{"kind":"agent_default"}})J"},
      {"file part and empty tool info go the text path",
       status("working", false, R"J([{"kind":"file","file":{"uri":"http://x"}}])J", R"J({"tool_info":[]})J"), "-"},
      {"tool info that is no map has no tool calls", status("working", false, text_parts("hi"), R"J({"tool_info":"busy"})J"),
       R"J({"content":"hi"})J"},
      {"generic completion dropped", status("completed", true, text_parts("  Task completed successfully.\\n")), "-"},
      {"completion phrase is case-sensitive", status("completed", true, text_parts("task completed successfully.")),
       R"J({"task_state":"completed","final":false})J"},
      {"completed without text dropped", status("completed", true, kNoText), "-"},
      {"not final: kept", status("completed", false, text_parts("Task completed successfully.")),
       R"J({"task_state":"completed"})J"},
      {"working final: kept", status("working", true, text_parts("Task completed successfully.")), R"J({"final":false})J"},
      {"failed without text is a failure", status("failed", true, kNoText),
       R"J({"status":"error","task_state":"failed","content":"Task failed"})J"},
      {"failed with the completion phrase is a failure", status("failed", true, text_parts("Task completed successfully")),
       R"J({"status":"error","content":"Task failed"})J"},
      {"canceled with a reason", status("canceled", true, text_parts("user stopped it")),
       R"J({"status":"error","task_state":"canceled","content":"user stopped it"})J"},
      {"two text parts", status("working", false, R"J([{"kind":"text","text":"a"},{"kind":"text","text":"b"}])J"),
       R"J({"content":"a\nb"})J"},
      {"file part only", status("working", false, R"J([{"kind":"file","file":{"uri":"http://x"}}])J"), "-"},
      {"event metadata wins", status("working", false, text_parts("step"), R"J({"kind":"custom","extra":1})J"),
       R"J({"metadata":{"kind":"custom","extra":1,"message":{"en":"step","id":"step"}}})J"},
      {"plain message", R"J({"kind":"message","role":"agent","messageId":"m","taskId":"t","contextId":"c","parts":[{"kind":"text","text":"hello"}]})J",
       R"J({"status":"success","task_state":"working","content":"hello","task_id":"t","context_id":"c","final":false,)J"
       R"J("metadata":{"kind":"agent_default","status":"running"}})J"},
      {"message without text", R"J({"kind":"message","role":"agent","messageId":"m","parts":[{"kind":"data","data":{}}]})J", "-"},
  };
  for (const auto& c : cases) {
    ArtifactTracker tracker;
    expect_chunk(c, A2AConnector::_process_stream_chunk(event(c.event), tracker));
  }
}

TEST(A2AConnectorChunks, MalformedToolInfoRaises) {
  ArtifactTracker tracker;
  const std::string file_first = R"J([{"kind":"file","file":{"uri":"http://x"}},{"kind":"text","text":"t"}])J";
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"J({"tool_info":{"tool_calls":"nope"}})J", std::string(kNoText)},
      {R"J({"tool_info":{"output":"x"}})J", std::string(kNoText)},
      {R"J({"tool_info":{"tool_calls":[{"name":3}]}})J", std::string(kNoText)},
      // Tool info that is not empty needs the text of the message's first part, whatever its kind.
      {R"J({"tool_info":{"name":"clock","output":"1"}})J", file_first},
      {R"J({"tool_info":"busy"})J", file_first},
      {R"J({"tool_info":[1]})J", file_first},
  };
  for (const auto& [metadata, parts] : cases) {
    EXPECT_THROW(A2AConnector::_process_stream_chunk(event(status("working", false, parts, metadata)), tracker),
                 std::exception)
        << metadata;
  }
}

std::string artifact(std::string_view id, std::string_view name, std::string_view parts, bool last,
                     bool append = false) {
  return fmt::format(
      R"J({{"kind":"artifact-update","taskId":"t","contextId":"c","append":{},"lastChunk":{},)J"
      R"J("artifact":{{"artifactId":"{}","name":{},"parts":{}}}}})J",
      append ? "true" : "false", last ? "true" : "false", id, name.empty() ? "null" : fmt::format("\"{}\"", name), parts);
}

TEST(A2AConnectorChunks, ArtifactRecords) {
  const std::vector<Case> cases{
      {"text parts joined, file ignored",
       artifact("a", "notes", R"J([{"kind":"text","text":"1"},{"kind":"file","file":{"uri":"u"}},{"kind":"text","text":"2"},{"kind":"text","text":"3"}])J", false),
       R"J({"content":"1\n2\n3","task_state":"working","final":false})J"},
      {"inline file", artifact("a", "img", R"J([{"kind":"file","file":{"bytes":"AAECAwQF","name":"p.png","mimeType":"image/png"}}])J", true),
       R"J({"content":"File artifact: p.png (8 bytes base64 data)","final":true,"artifacts":[{"artifact_id":"a","name":"img",)J"
       R"J("content_type":"file","mime_type":"image/png","file_name":"p.png","has_file_data":true,"has_file_uri":false,)J"
       R"J("file_data":"AAECAwQF","file_uri":null,"description":null,"parts":null}],"metadata":{"kind":"final_response","status":"finished"}})J"},
      {"file by URI, name from the artifact", artifact("a", "doc", R"J([{"kind":"file","file":{"uri":"http://x/d.pdf"}}])J", false),
       R"J({"content":"File artifact: doc (URI: http://x/d.pdf)"})J"},
      {"empty file", artifact("a", "f", R"J([{"kind":"file","file":{"bytes":"","name":"e.bin"}}])J", false),
       R"J({"content":"File artifact: e.bin (no content available)"})J"},
      {"null MIME type stays null", artifact("a", "f", R"J([{"kind":"file","file":{"bytes":"AA==","mimeType":null}}])J", false),
       R"J({"artifacts":[{"artifact_id":"a","name":"f","content_type":"file","mime_type":null,"file_name":"f","has_file_data":true,)J"
       R"J("has_file_uri":false,"file_data":"AA==","file_uri":null,"description":null,"parts":null}]})J"},
      {"data parts only", artifact("a", "d", R"J([{"kind":"data","data":{"x":1}}])J", true), "-"},
      {"no parts", artifact("a", "d", "[]", true), "-"},
  };
  for (const auto& c : cases) {
    ArtifactTracker tracker;
    expect_chunk(c, A2AConnector::_process_stream_chunk(event(c.event), tracker));
  }
}

TEST(A2AConnectorChunks, EveryStreamedPieceReachesTheCallerOnlyRedeliveriesAreDropped) {
  ArtifactTracker tracker;
  auto feed = [&tracker](const std::string& e) { return A2AConnector::_process_stream_chunk(event(e), tracker); };
  auto content = [](const std::optional<host::JsonObject>& chunk) {
    return chunk ? std::string(chunk->at("content").as_string()) : std::string("<dropped>");
  };
  // Tokens appended to one artifact, texts repeating: each adds to the artifact.
  std::vector<std::string> got;
  const std::vector<std::string> tokens{"the", " cat", " the", " the", "!"};
  for (std::size_t i = 0; i < tokens.size(); ++i)
    got.push_back(content(feed(artifact("a1", "story", text_parts(tokens[i]), i + 1 == tokens.size(), i > 0))));
  EXPECT_EQ(got, tokens);
  ASSERT_EQ(tracker.collected_artifacts.size(), 1u);

  // A whole artifact sent again unchanged is a redelivery; sent back to an earlier text, or as
  // its last chunk, it is not.
  got.clear();
  for (const auto& [text, last] : std::vector<std::pair<std::string, bool>>{
           {"draft", false}, {"draft", false}, {"final", false}, {"draft", false}, {"draft", true}})
    got.push_back(content(feed(artifact("a3", "essay", text_parts(text), last))));
  EXPECT_EQ(got, (std::vector<std::string>{"draft", "<dropped>", "final", "draft", "draft"}));

  // Same name, other id: its chunks carry its own entry.
  auto other = feed(artifact("a2", "story", text_parts("other"), false));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->at("artifacts").as_array().at(0).at("artifact_id"), host::Json("a2"));
  EXPECT_EQ(tracker.collected_artifacts.size(), 3u);

  // The answer artifact is never collected; its last chunk carries everything collected.
  auto first = feed(artifact("f", "final_response", text_parts("The answer"), false));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->at("artifacts").as_array().empty());
  auto last = feed(artifact("f", "final_response", text_parts("The answer"), true));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->at("task_state"), host::Json("completed"));
  EXPECT_EQ(last->at("artifacts").as_array().size(), 3u);
  EXPECT_EQ(tracker.collected_artifacts.size(), 3u);
}

std::string task(std::string_view state, std::string_view artifacts, std::string_view status_parts = "[]") {
  return fmt::format(
      R"J({{"kind":"task","id":"t","contextId":"c","artifacts":{},)J"
      R"J("status":{{"state":"{}","message":{{"kind":"message","role":"agent","messageId":"m","parts":{}}}}}}})J",
      artifacts, state, status_parts);
}

TEST(A2AConnectorChunks, TaskObjects) {
  const std::vector<Case> cases{
      {"file-only completed task still delivers its file",
       task("completed", R"J([{"artifactId":"img","name":"chart","parts":[{"kind":"file","file":{"bytes":"AAAA","name":"c.png","mimeType":"image/png"}}]}])J"),
       R"J({"status":"success","content":"","final":true,"artifacts":[{"artifact_id":"img","name":"chart","content_type":"file",)J"
       R"J("mime_type":"image/png","file_name":"c.png","has_file_data":true,"has_file_uri":false,"file_data":"AAAA","file_uri":null,)J"
       R"J("description":null,"parts":1}]})J"},
      {"no text, no artifacts", task("completed", "[]"), "-"},
      {"text from the status message", task("working", "[]", text_parts("thinking")),
       R"J({"content":"thinking","final":false,"metadata":{"kind":"agent_default","message":{"en":"thinking","id":"thinking"}}})J"},
      {"artifact texts win over the status text",
       task("completed", R"J([{"artifactId":"a","parts":[{"kind":"text","text":"1"},{"kind":"text","text":"2"}]},{"artifactId":"b","parts":[{"kind":"text","text":"3"}]}])J",
            text_parts("ignored")),
       R"J({"content":"1\n2\n3","final":true,"metadata":{"kind":"final_response","status":"finished"}})J"},
      {"failed without text", task("failed", "[]"), R"J({"status":"error","task_state":"failed","content":"Task failed","final":true})J"},
  };
  for (const auto& c : cases) {
    ArtifactTracker tracker;
    expect_chunk(c, A2AConnector::_process_stream_chunk(event(c.event), tracker));
  }

  // Artifact ids already collected, or repeated within the task, are listed once.
  ArtifactTracker tracker;
  A2AConnector::_process_stream_chunk(event(artifact("a", "streamed", text_parts("x"), false)), tracker);
  auto chunk = A2AConnector::_process_stream_chunk(
      event(task("completed", R"J([{"artifactId":"a","parts":[]},{"artifactId":"b","parts":[]},{"artifactId":"b","parts":[{"kind":"text","text":"t"}]}])J")),
      tracker);
  ASSERT_TRUE(chunk);
  const auto& listed = chunk->at("artifacts").as_array();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].at("name"), host::Json("streamed"));
  EXPECT_EQ(listed[1].at("parts"), host::Json(0));
}

TEST(A2AConnectorRequest, MessageMapAndParams) {
  auto payload = A2AConnector::_create_message_payload(host::parse_json(R"J({"city":"Zürich","n":[1,2]})J"), "", nullptr);
  const auto& m = payload.at("message").as_object();
  std::vector<std::string> keys;
  for (const auto& member : m) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"role", "parts", "messageId"}));
  EXPECT_EQ(m.at("parts").at(0).at("text"), host::Json(R"J({"city": "Z\u00fcrich", "n": [1, 2]})J"));
  EXPECT_EQ(m.at("parts").at(0).at("type"), host::Json("text"));

  auto request = A2AConnector::_create_streaming_request("hi", {{"task_id", "t1"}, {"context_id", "c1"}});
  EXPECT_EQ(request.params.message.task_id, "t1");
  EXPECT_EQ(request.params.metadata, host::JsonObject{});
  EXPECT_NE(request.id.as_string(), request.params.message.message_id);
  auto again = A2AConnector::_create_streaming_request("hi", {{"metadata", nullptr}});
  EXPECT_FALSE(again.params.metadata);
  EXPECT_NE(again.id, request.id);
  EXPECT_EQ(host::to_json_text(again.to_json().at("params").at("message").at("parts").at(0)),
            R"J({"kind":"text","text":"hi"})J");
}

}  // namespace
}  // namespace tavren_agents::utils
