/*
 * Checks the A2A wire types by parsing JSON text and comparing what comes back. Events go from
 * text to JSON value to typed event and back, and the streamed JSON-RPC answer is held against the
 * one built as a value. The other tests cover optional file fields, validation errors, agent
 * cards, the two shapes of a streaming response, and the building helpers. The tests share no
 * state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/json_writer.hpp"
#include "platform/a2a/agent_card.hpp"
#include "platform/a2a/events.hpp"
#include "platform/a2a/helpers.hpp"
#include "platform/a2a/json_rpc.hpp"

namespace a2a {
namespace {

// Wire texts read and written back must come out member for member the same, and the text a
// stream writes straight out must be the very text of the value form.
TEST(A2ATypes, EventsRoundTripExactly) {
  // The cases differ in what is absent, null or empty: one task has an empty history and another
  // has none, one file has a null mimeType, and metadata holds numbers such as 2.5 and 1e+16. A
  // conversion that drops an empty list or fills in a default fails here.
  const char* cases[] = {
      R"({"kind":"message","role":"user","parts":[{"kind":"text","text":"hi","metadata":{"a":1}}],"messageId":"m1","taskId":"t1","contextId":"c1"})",
      R"({"kind":"task","id":"t1","contextId":"c1","status":{"state":"input-required","timestamp":"2024-01-01T00:00:00+00:00"},"artifacts":[{"artifactId":"a1","name":"n","parts":[{"kind":"data","data":{"x":[1,2]}}]}],"history":[]})",
      R"({"kind":"status-update","taskId":"t","contextId":"c","status":{"state":"working","message":{"kind":"message","role":"agent","parts":[],"messageId":"m"}},"final":false,"metadata":{"k":"v"}})",
      R"({"kind":"artifact-update","taskId":"t","contextId":"c","artifact":{"artifactId":"a","parts":[{"kind":"file","file":{"bytes":"aGk=","mimeType":"text/plain","name":"f.txt"}}]},"append":true,"lastChunk":false})",
      R"({"kind":"artifact-update","taskId":"t","contextId":"c","artifact":{"artifactId":"a","parts":[{"kind":"file","file":{"uri":"http://x/y","mimeType":null}}]}})",
      R"({"kind":"message","role":"agent","parts":[{"kind":"text","text":"\"Grüße\"\n\t\u0001 ☃ 😀"}],"messageId":"m","metadata":{"f":2.5,"big":1e+16,"n":null,"neg":-3},"extensions":["e1"],"referenceTaskIds":[]})",
      R"({"kind":"task","id":"t","contextId":"c","status":{"state":"completed"},"artifacts":[{"artifactId":"a","description":"d","parts":[{"kind":"text","text":""}],"metadata":{},"extensions":["x","y"]}],"metadata":{"nested":{"a":[{"b":true}]}}})",
  };
  // A JSON-RPC id may be a string, a number or null, and each kind takes the same two routes
  // below.
  const host::Json ids[] = {host::Json("req-1"), host::Json(7), host::Json(nullptr)};
  for (const char* text : cases) {
    host::Json in = host::parse_json(text);
    Event event = event_from_json(in);
    EXPECT_EQ(host::Json(event_to_json(event)), in) << text;
    // Here texts are compared, not values, so member order, number format and escapes must agree
    // too.
    for (const host::Json& id : ids) {
      std::string written;
      host::JsonTextWriter writer(written);
      write_json_rpc_result(writer, id, event);
      EXPECT_EQ(written, host::to_json_text(json_rpc_result(id, event_to_json(event)))) << text;
    }
  }
}

TEST(A2ATypes, FileFieldsKeepAbsentApartFromNull) {
  auto part = part_from_json(host::parse_json(R"({"kind":"file","file":{"bytes":"", "name":null}})"));
  const auto& file = std::get<FilePart>(part).file;
  // The outer optional says whether the member was present, the inner one whether it held a value:
  // the null name sets only the outer, and the missing mimeType sets neither. ASSERT ends the test
  // before the next line could dereference an empty optional.
  ASSERT_TRUE(file.name.has_value());
  EXPECT_FALSE(file.name->has_value());
  EXPECT_FALSE(file.mime_type.has_value());
}

TEST(A2ATypes, ValidationNamesEveryBadField) {
  try {
    // Four faults in one object: an unknown role, a text part without its text, a part that is a
    // number, and no messageId. All must arrive in one exception, so parsing cannot stop at the
    // first.
    Message::from_json(host::parse_json(R"({"role":"robot","parts":[{"kind":"text"}, 3]})"));
    FAIL() << "no error";
  } catch (const host::ValidationError& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("4 validation errors for Message"), std::string::npos) << text;
    for (const char* field : {"role:", "parts.0.text:", "parts.1:", "messageId:"})
      EXPECT_NE(text.find(field), std::string::npos) << field << " in " << text;
  }
}

TEST(A2ATypes, AgentCardKeepsExtraFieldsAndDefaultsProtocolVersion) {
  host::Json in = host::parse_json(R"({
    "name":"Weather","description":"d","url":"http://127.0.0.1:1","version":"1.0.0",
    "defaultInputModes":["text"],"defaultOutputModes":["text"],
    "capabilities":{"streaming":true,"tools":true},
    "skills":[{"id":"s","name":"n","description":"sd","tags":["t"],"examples":["e"],"input_schema":{"type":"object"}}],
    "tags":["weather"]})");
  AgentCard card = AgentCard::from_json(in);
  // The input has no protocolVersion, so this value comes from the default.
  EXPECT_EQ(card.protocol_version, "0.2.5");
  host::JsonObject out = card.to_json();
  EXPECT_EQ(out.at("tags"), in.at("tags"));
  EXPECT_EQ(out.at("capabilities"), in.at("capabilities"));
  EXPECT_EQ(out.at("skills"), in.at("skills"));
  EXPECT_THROW(AgentCard::from_json(host::parse_json(R"({"name":"x"})")), host::ValidationError);
}

TEST(A2ATypes, StreamingResponseIsResultOrError) {
  auto ok = SendStreamingMessageResponse::from_json(host::parse_json(
      R"({"jsonrpc":"2.0","id":"1","result":{"kind":"status-update","taskId":"t","contextId":"c","status":{"state":"completed"},"final":true}})"));
  ASSERT_TRUE(ok.is_success());
  EXPECT_TRUE(is_final_event(*ok.result));
  auto err = SendStreamingMessageResponse::from_json(
      host::parse_json(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Task not found"}})"));
  ASSERT_FALSE(err.is_success());
  EXPECT_EQ(err.error->code(), -32001);
  EXPECT_STREQ(err.error->what(), "Task not found");
}

TEST(A2ATypes, HelpersBuildAgentMessagesAndArtifacts) {
  Message m = new_agent_text_message("hello", "ctx", "task");
  EXPECT_EQ(m.role, Role::agent);
  EXPECT_EQ(m.message_id.size(), 36u);
  EXPECT_EQ(m.context_id, "ctx");
  Artifact a = new_text_artifact("answer", "42");
  // Equal names and texts still give different ids, since each call makes its own.
  EXPECT_NE(a.artifact_id, new_text_artifact("answer", "42").artifact_id);
  // The data part is left out of the result and the two texts keep their order.
  std::vector<Part> parts{TextPart{"a", {}}, DataPart{{}, {}}, TextPart{"b", {}}};
  EXPECT_EQ(get_text_parts(parts), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace a2a
