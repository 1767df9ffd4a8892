// Step ids, delegation tests, previous-step lookup and merge, linkage, builders and artifact
// collection of the A2A stream, called directly.
#include "tavren_agents/agent/base_langgraph_agent_stream_test_support.hpp"

#include <gtest/gtest.h>

#include "host/logging.hpp"
#include "tavren_agents/utils/step_counter.hpp"

namespace tavren_agents::agent {
namespace {

using namespace testing;
using host::Json;
using host::JsonArray;
using host::JsonObject;
using types::A2AEvent;
using types::A2AStreamEventType;

// Builds the tool information of a call event, one entry per name. All entries share the id "x",
// which is harmless because step ids are made from names and flags only.
Json tool_call_info(std::vector<std::string> names) {
  JsonArray list;
  for (auto& n : names) list.emplace_back(JsonObject{{"id", "x"}, {"name", n}, {"args", JsonObject{}}});
  return JsonObject{{"tool_calls", std::move(list)}, {"status", "running"}};
}

// Sets the thread id and the counter so that the next step number is `next`.
struct StreamScope {
  // Holds what is needed to restore the thread id at the end of the scope. The counter is not
  // restored; each new scope installs its own state instead.
  host::ContextToken token;
  explicit StreamScope(std::string thread_id, std::int64_t next = 1) : token(_THREAD_ID_CVAR.set(std::move(thread_id))) {
    utils::STEP_COUNTER_STATE_CVAR.set(std::make_shared<utils::StepCounterState>());
    // The generator returns the count after raising it, hence next - 1: a scope made with 12
    // yields "final_012". The fresh state must be set first, or the count would be written to the
    // state in use before.
    utils::_ensure_step_counter_state()->count = next - 1;
  }
  ~StreamScope() { _THREAD_ID_CVAR.reset(token); }
};

// Checks the id text for each event kind against a table, with the counter set per row so that no
// row depends on another.
TEST(A2AStreamSteps, StepIdForms) {
  auto agent = ReplayAgent::make("ids");
  struct Case {
    A2AStreamEventType type;
    Json tool_info;
    std::int64_t number;
    std::string expected;
  };
  // The rows cover the padding width, absent tool information, and the cutting of names. For
  // "delegate_to_MathAgent" with "get_time", the prefixes "math" and "get" join to "mathget", are
  // cut to "mathge", and one delegation out of two gives "mixed".
  const std::vector<Case> cases = {
      {A2AStreamEventType::FINAL_RESPONSE, nullptr, 12, "final_012"},
      {A2AStreamEventType::CONTENT_CHUNK, nullptr, 3, "content_003"},
      {A2AStreamEventType::STATUS_UPDATE, nullptr, 1, "status_update_001"},
      {A2AStreamEventType::ERROR, nullptr, 250, "error_250"},
      {A2AStreamEventType::FINAL_RESPONSE, nullptr, 1234, "final_1234"},
      {A2AStreamEventType::TOOL_CALL, nullptr, 4, "tool_start_004"},
      {A2AStreamEventType::TOOL_CALL, JsonObject{{"tool_calls", JsonArray{}}}, 6, "tool_start_006"},
      {A2AStreamEventType::TOOL_CALL, tool_call_info({"get_weather"}), 7, "tool_get_start_007"},
      {A2AStreamEventType::TOOL_CALL, tool_call_info({"delegate_to_ResearchAgent"}), 5, "agent_rese_start_005"},
      {A2AStreamEventType::TOOL_CALL, tool_call_info({"delegate_to_Agent"}), 8, "agent_unkn_start_008"},
      {A2AStreamEventType::TOOL_CALL, tool_call_info({"weather_tool", "search_calculator"}), 9, "tool_weatse_parent_009"},
      {A2AStreamEventType::TOOL_CALL, tool_call_info({"delegate_to_MathAgent", "get_time"}), 10, "mixed_mathge_parent_010"},
      {A2AStreamEventType::TOOL_CALL, tool_call_info({"delegate_to_MathAgent", "delegate_to_WeatherAgent"}), 14,
       "agent_mathwe_parent_014"},
      {A2AStreamEventType::TOOL_RESULT, JsonObject{{"name", "calculator"}}, 11, "tool_calc_done_011"},
      {A2AStreamEventType::TOOL_RESULT, JsonObject{{"name", "tool_generator"}}, 15, "tool_tool_done_015"},
      {A2AStreamEventType::TOOL_RESULT, JsonObject{{"id", "c"}}, 13, "tool_unkn_done_013"},
      {A2AStreamEventType::TOOL_RESULT, JsonObject{{"name", "_private"}}, 16, "tool_unkn_done_016"},
      {A2AStreamEventType::TOOL_RESULT, JsonObject{{"name", "Get_Weather"}}, 17, "tool_Get_done_017"},
      {A2AStreamEventType::TOOL_RESULT, nullptr, 2, "tool_done_002"},
      {A2AStreamEventType::TOOL_RESULT, JsonObject{{"name", "delegate_to_Writer"}}, 3, "agent_writ_done_003"},
  };
  for (const Case& c : cases) {
    // Lives for one iteration, so each row starts with its own number.
    StreamScope scope("t", c.number);
    EXPECT_EQ(agent->_generate_meaningful_step_id(c.type, c.tool_info), c.expected) << c.expected;
  }
}

// Wrong shapes must not escape as exceptions, and each must still draw its number before failing.
TEST(A2AStreamSteps, MalformedToolInfoFallsBackToARandomIdAndLosesItsNumber) {
  auto agent = ReplayAgent::make("ids");
  StreamScope scope("t", 1);
  using Type = A2AStreamEventType;
  // Each row breaks at a different point: an entry that is no map, a name that is a number or
  // null, for a call and for a result, and tool information that is itself text or a list.
  const std::vector<std::pair<Type, Json>> cases = {
      {Type::TOOL_CALL, JsonObject{{"tool_calls", JsonArray{"not a map"}}}},
      {Type::TOOL_CALL, JsonObject{{"tool_calls", JsonArray{JsonObject{{"name", 42}}}}}},
      // A null name is a name that is not text, unlike one that is absent.
      {Type::TOOL_CALL, JsonObject{{"tool_calls", JsonArray{JsonObject{{"name", nullptr}}}}}},
      {Type::TOOL_RESULT, JsonObject{{"name", nullptr}}},
      {Type::TOOL_CALL, Json("not a map")},
      {Type::TOOL_CALL, JsonArray{JsonObject{{"name", "add"}}}}};
  for (const auto& [type, info] : cases) {
    std::string id = agent->_generate_meaningful_step_id(type, info);
    // Four characters of "stp_" and eight hex digits.
    EXPECT_EQ(id.size(), 12u);
    EXPECT_EQ(id.substr(0, 4), "stp_");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  }
  // The six rows above used numbers 1 to 6 although none of them shows up in an id, so the next
  // counted id is 7.
  EXPECT_EQ(agent->_generate_meaningful_step_id(A2AStreamEventType::CONTENT_CHUNK), "content_007");
}

TEST(A2AStreamSteps, DelegationDetection) {
  auto agent = ReplayAgent::make("d");
  // The bare prefix is accepted, while a missing underscore or a capital letter is not.
  EXPECT_TRUE(BaseLangGraphAgent::_is_delegation_tool_name("delegate_to_"));
  EXPECT_FALSE(BaseLangGraphAgent::_is_delegation_tool_name("delegate_to"));
  EXPECT_FALSE(BaseLangGraphAgent::_is_delegation_tool_name("Delegate_to_x"));

  JsonObject marked{{"metadata", JsonObject{{"is_delegation_tool", true}}}};
  JsonObject unmarked{{"metadata", JsonObject{{"is_delegation_tool", false}}}};
  EXPECT_TRUE(agent->_is_delegation_tool_from_info(JsonObject{{"name", "plain"}, {"tool_instance", marked}}));
  // A false flag on the instance does not cancel the name prefix.
  EXPECT_TRUE(agent->_is_delegation_tool_from_info(JsonObject{{"name", "delegate_to_x"}, {"tool_instance", unmarked}}));
  // A null name is no fault here, in contrast to step id generation.
  EXPECT_FALSE(agent->_is_delegation_tool_from_info(JsonObject{{"name", nullptr}}));

  auto capture = std::make_shared<host::CapturingHandler>();
  host::Logger& log = host::get_logger("tavren_agents.agent.base_langgraph_agent");
  log.add_handler(capture);
  // Null information is logged by its kind and answered with false. It is the first of the two
  // expected messages.
  EXPECT_FALSE(agent->_is_delegation_tool_from_info(nullptr));
  // The text entry in the middle must still take a place, otherwise the flag of "b" would move to
  // the wrong index.
  EXPECT_EQ(agent->_get_delegation_info_from_tool_calls(JsonArray{JsonObject{{"name", "delegate_to_a"}}, "text",
                                                                  JsonObject{{"name", "b"}}}),
            (std::vector<bool>{true, false, false}));
  // A value that is no list is ignored silently, so it adds nothing to the captured messages.
  EXPECT_TRUE(agent->_get_delegation_info_from_tool_calls(nullptr).empty());
  // The logger is looked up by name and outlives this test, so the handler is taken off again
  // before the messages are compared.
  log.remove_handler(capture);
  EXPECT_EQ(capture->messages(), (std::vector<std::string>{"Unexpected tool info payload type: null",
                                                "Unexpected tool call payload type: string"}));
}

TEST(A2AStreamSteps, ToolProcessingText) {
  auto agent = ReplayAgent::make("t");
  // One delegation name switches the wording for the whole list, and a repeated name is shown
  // once, at its first position.
  EXPECT_EQ(agent->_get_tool_processing_content({"search", "delegate_to_writer", "search"}),
            "Processing with sub-agents: search, delegate_to_writer");
  // This wording also applies to a name without the underscore after "to", which
  // _is_delegation_tool_name would reject.
  EXPECT_EQ(agent->_get_tool_processing_content({"delegate_tomorrow"}), "Processing with sub-agents: delegate_tomorrow");
  EXPECT_EQ(agent->_get_tool_processing_content({"add", "add"}), "Processing with tools: add");
  EXPECT_EQ(agent->_get_tool_processing_content({}), "Processing with tools: ");
}

// Follows the lookup from no thread, to a thread without steps, to completed steps, to coordinator
// steps, and then through the operation modes.
TEST(A2AStreamSteps, PreviousStepLookupFilterAndMerge) {
  auto agent = ReplayAgent::make("p");
  EXPECT_EQ(agent->_get_previous_step_ids(), std::nullopt);  // no thread id
  StreamScope scope("t");
  // A thread id alone is not enough; nothing has been recorded for "t" yet.
  EXPECT_EQ(agent->_get_previous_step_ids(), std::nullopt);
  agent->_completed_tool_steps_by_thread["t"] = {"x", "y"};
  EXPECT_EQ(agent->_get_previous_step_ids(), (std::vector<std::string>{"x", "y"}));
  // Once the coordinator's list has entries it replaces the completed list entirely; "x" and "y"
  // are not mixed in.
  agent->_coordinator_completed_tool_steps_by_thread["t"] = {"a", "b", "c"};
  EXPECT_EQ(agent->_get_previous_step_ids(), (std::vector<std::string>{"a", "b", "c"}));
  // The mode is set through a static call and is not part of StreamScope, so the test switches it
  // back to "parallel" itself before going on.
  BaseLangGraphAgent::set_operation_mode("sequential");
  EXPECT_EQ(agent->_get_previous_step_ids(), (std::vector<std::string>{"c"}));
  BaseLangGraphAgent::set_operation_mode("parallel");
  EXPECT_EQ(ReplayAgent::_filter_step_ids_by_mode({}, "sequential"), std::vector<std::string>{});
  // An unknown mode behaves like parallel and keeps the whole list.
  EXPECT_EQ(ReplayAgent::_filter_step_ids_by_mode({"a", "b"}, "other"), (std::vector<std::string>{"a", "b"}));

  struct Merge {
    Json state, event, expected;
  };
  // In the first row the event's "s1","s2" lead and the state adds only "s0". Two empty lists stay
  // an empty list, whereas two nulls or two plain texts mean no result at all.
  for (const Merge& m : std::vector<Merge>{
           {JsonArray{"s2", "s0"}, JsonArray{"s1", "s2"}, JsonArray{"s1", "s2", "s0"}},
           {JsonArray{}, JsonArray{nullptr, "s1", "s1"}, JsonArray{"s1"}},
           {JsonArray{}, JsonArray{}, JsonArray{}},
           {nullptr, JsonArray{7, "7"}, JsonArray{7, "7"}},
           {nullptr, nullptr, nullptr},
           {"a", "b", nullptr},
       }) {
    auto merged = ReplayAgent::_merge_previous_step_ids(m.state, m.event);
    // nullopt is mapped to JSON null, which lets one expected column describe both "no result" and
    // a list.
    EXPECT_EQ(merged ? Json(*merged) : Json(), m.expected);
  }
}

// Goes through the event builder to see linking and registration together, moving from the weakest
// source of a link to the strongest.
TEST(A2AStreamSteps, ToolCallLinkageAndParentRegistration) {
  auto agent = ReplayAgent::make("l");
  {
    // No thread id: nothing linked or registered.
    A2AEvent event = agent->_create_tool_call_event(calls({call("a", "c1")}));
    // The empty list is what the event carries when no link was made.
    EXPECT_EQ(event.at("metadata").at("previous_step_ids"), Json(JsonArray{}));
    EXPECT_TRUE(agent->_tool_parent_map_by_thread.empty());
  }
  // The first event in this scope gets number 2, which appears in the parent id checked below.
  StreamScope scope("t", 2);
  agent->_last_status_step_id_by_thread["t"] = "status_update_001";
  A2AEvent first = agent->_create_tool_call_event(calls({call("a", "c1"), call("b", "")}));
  // No tool step has completed yet, so the last status step serves as predecessor.
  EXPECT_EQ(first.at("metadata").at("previous_step_ids"), Json(JsonArray{"status_update_001"}));
  // Two calls share the one parent id, built from the prefixes "a" and "b". The second call has a
  // blank id and is therefore absent from the map.
  EXPECT_EQ(agent->_tool_parent_map_by_thread["t"],
            (std::unordered_map<std::string, std::string>{{"c1", "tool_ab_parent_002"}}));

  // Completed coordinator steps now take precedence over the status step, which is still set.
  agent->_coordinator_completed_tool_steps_by_thread["t"] = {"A", "B"};
  A2AEvent parallel = agent->_create_tool_call_event(calls({call("a", "42")}));
  EXPECT_EQ(parallel.at("metadata").at("previous_step_ids"), Json(JsonArray{"A", "B"}));
  BaseLangGraphAgent::set_operation_mode("sequential");
  A2AEvent sequential = agent->_create_tool_call_event(calls({call("a", "43")}));
  // The same two recorded steps shrink to the latest one in sequential mode.
  EXPECT_EQ(sequential.at("metadata").at("previous_step_ids"), Json(JsonArray{"B"}));
  BaseLangGraphAgent::set_operation_mode("parallel");

  // A link that is already filled in must survive, although "A" and "B" are on record for the
  // thread.
  A2AEvent linked{{"metadata", JsonObject{{"previous_step_ids", JsonArray{"keep"}}}}};
  agent->_link_tool_call_to_previous_status(linked);
  EXPECT_EQ(linked.at("metadata").at("previous_step_ids"), Json(JsonArray{"keep"}));
}

TEST(A2AStreamSteps, ToolCompletionRecording) {
  auto agent = ReplayAgent::make("r");
  StreamScope scope("t");
  // Seeds the map that _register_tool_call_parent_steps would normally fill, so the result lookup
  // can be tested alone.
  agent->_tool_parent_map_by_thread["t"] = {{"call_p", "tool_x_start_001"}};

  JsonObject plain = tool_result("x", "call_p", "out");
  EXPECT_EQ(agent->_determine_previous_step_ids(plain, std::nullopt), (std::vector<std::string>{"tool_x_start_001"}));
  // An unregistered call id gives an empty list, not an error.
  EXPECT_EQ(agent->_determine_previous_step_ids(tool_result("x", "unknown", "o"), std::nullopt), std::vector<std::string>{});

  // The last argument is the sub-agent's step list, mixed on purpose: text, a number, null, a map,
  // a repeat and a blank.
  JsonObject delegated = tool_result("delegate_to_w", "call_d", "out", 0.1, JsonArray{"s1", 2, nullptr, JsonObject{}, "s1", ""});
  auto sub = agent->_get_sub_agent_previous_steps(delegated);
  // Extraction drops only null and the map and turns 2 into "2". The repeat and the blank are
  // still there, since cleaning them up is left to the recording step.
  EXPECT_EQ(sub, (std::vector<std::string>{"s1", "2", "s1", ""}));
  EXPECT_EQ(agent->_determine_previous_step_ids(delegated, sub), *sub);

  A2AEvent result{{"metadata", JsonObject{{"step_id", "agent_w_done_002"}}}};
  // Recorded twice to show that repeating a completion adds nothing.
  agent->_record_tool_completion(delegated, result);
  agent->_record_tool_completion(delegated, result);
  // The event's own step comes first, then the sub-agent's steps without the repeated "s1" and the
  // blank.
  EXPECT_EQ(agent->_completed_tool_steps_by_thread["t"], (std::vector<std::string>{"agent_w_done_002", "s1", "2"}));
  // The sub-agent's steps must not reach the coordinator's list.
  EXPECT_EQ(agent->_coordinator_completed_tool_steps_by_thread["t"], (std::vector<std::string>{"agent_w_done_002"}));

  A2AEvent no_step{{"metadata", JsonObject{}}};
  // With neither a step id on the event nor sub-agent steps in the message, nothing is added.
  agent->_record_tool_completion(plain, no_step);
  EXPECT_EQ(agent->_coordinator_completed_tool_steps_by_thread["t"], (std::vector<std::string>{"agent_w_done_002"}));

  // An empty list and a text count as no list, giving nullopt. A list holding only null is a list
  // whose entries are all dropped, giving an engaged, empty vector.
  for (const Json& metadata : {Json(JsonArray{}), Json("not a list"), Json(JsonArray{nullptr})}) {
    JsonObject message = plain;
    message["response_metadata"] = JsonObject{{"previous_step_ids", metadata}};
    auto steps = agent->_get_sub_agent_previous_steps(message);
    EXPECT_EQ(steps, metadata == Json(JsonArray{nullptr}) ? std::optional<std::vector<std::string>>(std::vector<std::string>{})
                                                          : std::nullopt);
  }
}

// Pins the metadata the builders add on their own and what they leave to the caller. Numbers
// matter here, because a later check counts how many were drawn.
TEST(A2AStreamBuilders, EventShapeAndMetadata) {
  auto agent = ReplayAgent::make("builder");
  StreamScope scope("t", 1);
  A2AEvent plain = agent->_create_a2a_event(A2AStreamEventType::STATUS_UPDATE, "x");
  expect_event_keys(plain);
  EXPECT_EQ(plain.at("metadata"),
            Json(JsonObject{{"agent_name", "builder"}, {"step_id", "status_update_001"}, {"previous_step_ids", JsonArray{}}}));

  // A given step id is kept and draws no number; the caller's map stays as it was.
  JsonObject given{{"step_id", nullptr}, {"custom", 1}};
  A2AEventParts parts;
  parts.metadata = given;
  parts.thinking_and_activity_info = JsonObject{{"data_type", "thinking"}};
  A2AEvent with_thinking = agent->_create_a2a_event(A2AStreamEventType::CONTENT_CHUNK, "y", parts);
  expect_event_keys(with_thinking);
  EXPECT_EQ(with_thinking.size(), 10u);
  // The key is present with a null value, and presence alone is enough to stop a new id from being
  // generated.
  EXPECT_TRUE(with_thinking.at("metadata").at("step_id").is_null());
  EXPECT_EQ(given.size(), 2u);
  // The first event took number 1 and the second took none, so this call gets 2.
  EXPECT_EQ(agent->_generate_meaningful_step_id(A2AStreamEventType::CONTENT_CHUNK), "content_002");

  // A tool message made elsewhere has no call details.
  langchain_core::ToolMessage bare(Json("raw"), "c9");
  A2AEvent result = agent->_create_tool_result_event(bare.to_json());
  EXPECT_EQ(result.at("content"), Json("Processing with tools: unknown"));
  // Missing details are filled in with "unknown", an empty map and null; the id and the output
  // come from the message itself.
  EXPECT_EQ(result.at("tool_info"), Json(JsonObject{{"id", "c9"},
                                                    {"name", "unknown"},
                                                    {"args", JsonObject{}},
                                                    {"output", "raw"},
                                                    {"execution_time", nullptr}}));
  // Collecting the keys in iteration order checks the order of the metadata as well as its
  // content.
  std::vector<std::string> keys;
  for (const auto& entry : result.at("metadata").as_object()) keys.emplace_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "time", "previous_step_ids", "agent_name", "step_id"}));
}

// Feeds partial chunks from a tool to the builder and looks at what reaches the writer.
TEST(A2AStreamBuilders, StreamingToolChunks) {
  auto agent = ReplayAgent::make("s");
  StreamScope scope("t");
  std::vector<Json> written;
  ::langgraph::StreamWriter writer = [&written](Json item) { written.push_back(std::move(item)); };
  // Brings no content, so the processing text is made from the tool name "fetch".
  agent->_create_tool_streaming_event(JsonObject{{"event_type", "tool_result"}}, writer, "fetch");
  // Content that is present but empty is kept as it is, and a given step id is not replaced.
  agent->_create_tool_streaming_event(JsonObject{{"event_type", "tool_call"}, {"content", ""},
                                                 {"metadata", JsonObject{{"step_id", "mine"}}}},
                                      writer, "fetch");
  // Two real event kinds and an unknown one are all left unwritten: a tool may stream only certain
  // kinds. The chunk without a kind below is dropped as well.
  for (const char* dropped : {"status_update", "final_response", "bogus"})
    agent->_create_tool_streaming_event(JsonObject{{"event_type", dropped}}, writer, "fetch");
  agent->_create_tool_streaming_event(JsonObject{{"content", "no kind"}}, writer, "fetch");
  // Must stop the test on a mismatch, because the lines below index both entries.
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].at("event_type"), Json("tool_result"));
  EXPECT_EQ(written[0].at("content"), Json("Processing with tools: fetch"));
  EXPECT_EQ(written[1].at("content"), Json(""));
  EXPECT_EQ(written[1].at("metadata").at("step_id"), Json("mine"));
}

TEST(A2AStreamConversion, ItemsMessagesAndArtifacts) {
  auto agent = ReplayAgent::make("conv");
  StreamScope scope("t");
  // These two are passed to every call below and carry state between them: pending holds artifacts
  // not yet attached to an event, seen remembers those already collected.
  JsonArray pending;
  std::unordered_set<std::string> seen;
  JsonObject a{{"data", "AAA"}, {"name", "a.txt"}};
  JsonObject same_data_other_name{{"data", "AAA"}, {"name", "b.txt"}};

  // No messages: the count stays, the artifacts wait for the next event.
  JsonObject only_artifacts{{"artifacts", JsonArray{a, a, same_data_other_name}}};
  StreamItemResult none = agent->_process_a2a_stream_item(only_artifacts, pending, seen, 4);
  EXPECT_TRUE(none.events.empty());
  EXPECT_EQ(none.processed_message_count, 4u);
  EXPECT_EQ(pending, (JsonArray{a, same_data_other_name}));

  // A shorter list than the count: nothing converted, the count follows the list.
  JsonObject shorter = messages({answer("old")});
  // One message against a count of 3: the count drops to 1, so messages added later are measured
  // from the new length.
  EXPECT_EQ(agent->_process_a2a_stream_item(shorter, pending, seen, 3).processed_message_count, 1u);

  // Starting from count 1, "earlier" is skipped. Of the three messages left, the tool call and
  // "Done." become events.
  JsonObject item = messages({answer("earlier"), calls({call("add", "c1")}), answer("", "stop"), answer("Done.")});
  item["artifacts"] = JsonArray{a};  // seen already: never attached again
  item["references"] = JsonArray{JsonObject{{"id", "r1"}}};
  item["total_usage"] = usage(1, 1);
  item["metadata"] = JsonObject{{"agent_name", "state name"}, {"previous_step_ids", JsonArray{"s0"}}, {"topic", "x"}};
  StreamItemResult result = agent->_process_a2a_stream_item(item, pending, seen, 1);
  EXPECT_TRUE(result.is_final);
  EXPECT_EQ(result.processed_message_count, 4u);
  // Ends the test on a wrong size, since both events are accessed by index afterwards.
  ASSERT_EQ(result.events.size(), 2u);  // the empty answer yields nothing
  const A2AEvent& tool_call = result.events[0];
  // The artifacts left waiting by the first call go to the first event produced now, and the final
  // event gets none.
  EXPECT_EQ(tool_call.at("artifacts"), Json(JsonArray{a, same_data_other_name}));
  // The event's own agent name wins over the one in the state, while keys the event lacks, such as
  // "topic", are taken over.
  EXPECT_EQ(tool_call.at("metadata").at("agent_name"), Json("conv"));
  EXPECT_EQ(tool_call.at("metadata").at("topic"), Json("x"));
  // The tool call had no predecessors of its own, so the merged list holds only the state's "s0".
  EXPECT_EQ(tool_call.at("metadata").at("previous_step_ids"), Json(JsonArray{"s0"}));
  // References go to the final event only.
  EXPECT_TRUE(tool_call.at("references").is_null());
  const A2AEvent& final = result.events[1];
  EXPECT_TRUE(final.at("artifacts").is_null());
  EXPECT_EQ(final.at("references"), item.at("references"));
  EXPECT_EQ(final.at("total_usage"), Json(usage(1, 1)));
  // Attaching the artifacts emptied the list, so a following item would not send them again.
  EXPECT_TRUE(pending.empty());

  // State metadata null: the event's own stays.
  A2AEvent own{{"metadata", JsonObject{{"step_id", "x"}}}};
  agent->_merge_event_metadata(own, JsonObject{{"metadata", nullptr}});
  EXPECT_EQ(own.at("metadata"), Json(JsonObject{{"step_id", "x"}}));
}

}  // namespace
}  // namespace tavren_agents::agent
