#include "tavren_agents/types/a2a_events.hpp"

#include "host/errors.hpp"

#include <gtest/gtest.h>

namespace tavren_agents::types {
namespace {

TEST(A2AStreamEventType, ConvertsOnlyTheSixTexts) {
  for (auto type : {A2AStreamEventType::STATUS_UPDATE, A2AStreamEventType::CONTENT_CHUNK,
                    A2AStreamEventType::FINAL_RESPONSE, A2AStreamEventType::TOOL_CALL,
                    A2AStreamEventType::TOOL_RESULT, A2AStreamEventType::ERROR})
    EXPECT_EQ(a2a_stream_event_type_from_string(to_string(type)), type);
  EXPECT_EQ(to_string(A2AStreamEventType::TOOL_CALL), "tool_call");
  for (const char* bad : {"TOOL_CALL", "Tool_call", "", "unknown", " tool_call"})
    EXPECT_THROW(a2a_stream_event_type_from_string(bad), host::ValueError) << bad;
}

TEST(A2AEvent, MissingKeysReadAsNullAndUnknownKindsAsNothing) {
  A2AEvent forwarded{{"event_type", "tool_result"}, {"content", "done"}, {"metadata", host::JsonObject{}}};
  EXPECT_TRUE(event_field(forwarded, A2AEventKeys::STEP_USAGE).is_null());
  EXPECT_TRUE(event_field(forwarded, A2AEventKeys::THINKING_AND_ACTIVITY_INFO).is_null());
  EXPECT_EQ(event_type_of(forwarded), A2AStreamEventType::TOOL_RESULT);
  EXPECT_EQ(event_type_of(A2AEvent{{"event_type", "TOOL_RESULT"}}), std::nullopt);
  EXPECT_EQ(event_type_of(A2AEvent{}), std::nullopt);
}

TEST(ToolInfo, JsonFormsKeepTheirKeyOrder) {
  ToolResultInfo result{"call-1", "calculator", {{"x", 1}}, "2", 0.25};
  EXPECT_EQ(host::Json(result.to_json()),
            host::parse_json(R"({"id":"call-1","name":"calculator","args":{"x":1},"output":"2","execution_time":0.25})"));
  ToolResultInfo untimed{std::nullopt, "t", {}, "", std::nullopt};
  EXPECT_EQ(host::to_json_text(untimed.to_json()), R"({"name":"t","args":{},"output":"","execution_time":null})");
  ToolCallInfo calls{host::JsonArray{host::JsonObject{{"id", nullptr}, {"name", "t"}, {"args", host::JsonObject{}}}}};
  EXPECT_EQ(host::to_json_text(calls.to_json()), R"({"tool_calls":[{"id":null,"name":"t","args":{}}],"status":"running"})");
}

}  // namespace
}  // namespace tavren_agents::types
