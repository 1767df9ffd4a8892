// Test support for the A2A stream: an agent whose graph replays scripted state updates, and
// builders of the graph-state messages it replays.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "host/generator.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/langchain_core/messages.hpp"
#include "platform/langgraph/checkpoint.hpp"
#include "platform/langgraph/state_graph.hpp"
#include "platform/langgraph/stream_writer.hpp"
#include "tavren_agents/agent/base_langgraph_agent.hpp"

namespace tavren_agents::agent::testing {

using host::Json;
using host::JsonArray;
using host::JsonObject;

// One step of the replayed graph: the custom items it writes while it runs, then its update, or
// its failure. `ends_turn` makes it the last step of a run.
struct ReplayStep {
  // Channel values this step returns from the node. play() moves them out, so a step can be
  // replayed once.
  JsonObject update;
  // Written to the stream before the step returns or fails, so even a failing step delivers them.
  std::vector<JsonObject> custom;
  // When set, play() rethrows it after the custom items, and `update` is dropped.
  std::exception_ptr error;
  // Steps behind this one stay queued for the next run.
  bool ends_turn = false;
};

// Fills in the update and the end mark alone. For custom items or an error, set the fields on the
// returned value.
inline ReplayStep step(JsonObject update, bool ends_turn = false) {
  ReplayStep s;
  s.update = std::move(update);
  s.ends_turn = ends_turn;
  return s;
}

// Every step appends its messages; the other channels take the step's value.
inline ::langgraph::StateSchema replay_schema() {
  ::langgraph::StateSchema schema("ReplayState");
  // Two steps with one message each leave both messages in the state, while two steps with
  // metadata leave the second step's value.
  schema.channel("messages", ::langgraph::add_messages)
      .channel("artifacts")
      .channel("references")
      .channel("metadata")
      .channel("total_usage");
  return schema;
}

// Replays its steps in order, across runs: a run ends after a step marked ends_turn, or when the
// steps run out. Exposes the stream's members for direct tests.
class ReplayAgent : public BaseLangGraphAgent {
 public:
  // The options are built and handed to the base first; the script is stored after that, so
  // nothing may replay a step during base construction.
  ReplayAgent(std::string name, std::deque<ReplayStep> steps,
              std::shared_ptr<::langgraph::BaseCheckpointSaver> saver = nullptr)
      : BaseLangGraphAgent(options(std::move(name), std::move(saver))), steps_(std::move(steps)) {}

  // Goes through create() because the first graph needs the define_graph override, which a virtual
  // call from the base constructor would not reach.
  static std::shared_ptr<ReplayAgent> make(std::string name, std::deque<ReplayStep> steps = {},
                                           std::shared_ptr<::langgraph::BaseCheckpointSaver> saver = nullptr) {
    return BaseLangGraphAgent::create<ReplayAgent>(std::move(name), std::move(steps), std::move(saver));
  }

  std::string_view class_name() const noexcept override { return "ReplayAgent"; }

  // A mutable reference, so a test can queue more steps between runs. No lock guards the queue, so
  // leave it alone while a run is playing.
  std::deque<ReplayStep>& steps() { return steps_; }

  using BaseLangGraphAgent::_attach_pending_artifacts;
  using BaseLangGraphAgent::_cleanup_thread_context;
  using BaseLangGraphAgent::_create_tool_call_event;
  using BaseLangGraphAgent::_create_tool_result_event;
  using BaseLangGraphAgent::_determine_previous_step_ids;
  using BaseLangGraphAgent::_filter_step_ids_by_mode;
  using BaseLangGraphAgent::_get_previous_step_ids;
  using BaseLangGraphAgent::_get_sub_agent_previous_steps;
  using BaseLangGraphAgent::_get_tool_processing_content;
  using BaseLangGraphAgent::_link_tool_call_to_previous_status;
  using BaseLangGraphAgent::_merge_event_metadata;
  using BaseLangGraphAgent::_merge_previous_step_ids;
  using BaseLangGraphAgent::_process_a2a_stream_item;
  using BaseLangGraphAgent::_process_artifacts;
  using BaseLangGraphAgent::_record_tool_completion;
  using BaseLangGraphAgent::_register_tool_call_parent_steps;

 protected:
  ::langgraph::CompiledGraphPtr define_graph(::langgraph::StateGraph& graph_builder) override {
    // A single node that loops on itself. The node runs first and sets turn_over_, then the
    // conditional edge reads it to end the run or play the next step. Both lambdas hold a bare
    // `this`, so the agent must outlive any run of the graph.
    graph_builder
        // Not a coroutine lambda: its captures would die with whatever copy the runtime calls.
        .add_node("replay", [this](const ::langgraph::State&,
                                   const langchain_core::RunnableConfig&) { return play_step(this); })
        .add_conditional_edges("replay", [this](const ::langgraph::State&) {
          // With three steps queued and the second marked ends_turn, the first run plays steps one
          // and two, and the second run plays step three and ends because the queue is empty.
          return turn_over_ ? std::string(::langgraph::END) : std::string("replay");
        })
        .set_entry_point("replay");
    return graph_builder.compile(checkpointer);
  }

  ::langgraph::State _prepare_graph_input(const Json& input_data, const RunKwargs&) override {
    // Clears the flag the previous run left set.
    turn_over_ = false;
    // The input becomes one human message; the add_messages reducer puts it behind what a
    // checkpointed thread already holds.
    langchain_core::HumanMessage query(input_data);
    return ::langgraph::State(JsonObject{{"messages", JsonArray{query.to_json()}}});
  }

  Json _format_graph_output(const JsonObject& final_state_result) override {
    return _extract_output_from_final_state(final_state_result);
  }

 private:
  // Static because it runs while the base is being constructed, before any member of this class
  // exists.
  static BaseLangGraphAgentOptions options(std::string name, std::shared_ptr<::langgraph::BaseCheckpointSaver> saver) {
    BaseLangGraphAgentOptions o;
    o.name = std::move(name);
    o.instruction = "Replay the script.";
    o.state_schema = replay_schema();
    // May be null, in which case the graph is compiled without a saver.
    o.checkpointer = std::move(saver);
    return o;
  }

  // The agent comes in as a parameter because parameters are copied into the coroutine frame, so
  // the pointer stays valid after the calling lambda is gone.
  static host::Task<::langgraph::StateUpdate> play_step(ReplayAgent* self) { co_return self->play(); }

  ::langgraph::StateUpdate play() {
    // A run started with no steps left ends at once with an empty update instead of looping.
    if (steps_.empty()) {
      turn_over_ = true;
      return {};
    }
    // Moved out before the pop, which destroys the element at the front.
    ReplayStep next = std::move(steps_.front());
    steps_.pop_front();
    // Worked out after the pop, so the last queued step ends the run even without the mark: one
    // unmarked step leaves zero behind and the flag becomes true. It is also set before anything
    // below can throw.
    turn_over_ = next.ends_turn || steps_.empty();
    // The writer belongs to the running node, so it is fetched here during the step, and only when
    // there is something to write.
    if (!next.custom.empty()) {
      ::langgraph::StreamWriter writer = ::langgraph::get_stream_writer();
      for (auto& item : next.custom) writer(std::move(item));
    }
    // The step has already left the queue, so a run started after this failure goes on with the
    // step behind it.
    if (next.error) std::rethrow_exception(next.error);
    return ::langgraph::StateUpdate(std::move(next.update));
  }

  std::deque<ReplayStep> steps_;
  bool turn_over_ = false;
};

// ---- graph-state messages ----

inline JsonObject usage(std::int64_t input, std::int64_t output) {
  return langchain_core::make_usage_metadata(input, output);
}

// An AI message without tool calls. Its default usage of 10 and 5 differs from the 20 and 8 of
// calls(), so the numbers show which message they came from; a turn with one of each adds up to 30
// and 13.
inline JsonObject answer(std::string text, std::string finish_reason = "stop", JsonObject usage_map = usage(10, 5)) {
  langchain_core::AIMessage message(Json(std::move(text)), {}, std::move(usage_map),
                                    JsonObject{{"finish_reason", std::move(finish_reason)}});
  return message.to_json();
}

// An AI message with empty text that asks for tools. Build its entries with call().
inline JsonObject calls(std::vector<JsonObject> tool_calls, JsonObject usage_map = usage(20, 8)) {
  langchain_core::AIMessage message(Json(""), std::move(tool_calls), std::move(usage_map),
                                    JsonObject{{"finish_reason", "tool_calls"}});
  return message.to_json();
}

inline JsonObject call(std::string name, std::string id, JsonObject args = {}) {
  return langchain_core::make_tool_call(std::move(name), std::move(args), Json(std::move(id)));
}

// A tool message as the agent's tool node makes it: call details and, optionally, the steps a
// sub-agent reported.
inline JsonObject tool_result(std::string name, std::string call_id, std::string output, double seconds = 0.5,
                              JsonArray sub_agent_steps = {}) {
  // The output is copied because the call details below need it again; the call id is moved, as
  // this is its last use.
  langchain_core::ToolMessage message(Json(output), std::move(call_id));
  // Here tool_calls is a single object describing the finished call, not a list of requests as in
  // calls().
  message.tool_calls = JsonObject{{"name", name}, {"args", JsonObject{}}, {"output", output}, {"time", seconds}};
  // Without sub-agent steps the key is left out altogether, rather than set to an empty list.
  if (!sub_agent_steps.empty()) message.response_metadata["previous_step_ids"] = std::move(sub_agent_steps);
  return message.to_json();
}

// Makes a complete update for step(): the key is the channel name from replay_schema().
inline JsonObject messages(std::vector<JsonObject> list) {
  JsonArray out;
  for (auto& m : list) out.emplace_back(std::move(m));
  return JsonObject{{"messages", std::move(out)}};
}

// ---- running ----

inline JsonObject on_thread(std::string thread_id) {
  // LangGraph finds a conversation by configurable.thread_id, so runs given the same id share
  // their state when the agent has a saver.
  return JsonObject{{"configurable", JsonObject{{"thread_id", std::move(thread_id)}}}};
}

// Takes the generator by value so that the coroutine frame owns it until the last record. If the
// stream throws, the records collected so far are lost with the frame.
inline host::Task<std::vector<JsonObject>> drain(host::AsyncGenerator<JsonObject> stream) {
  std::vector<JsonObject> records;
  while (auto record = co_await stream.next()) records.push_back(std::move(*record));
  co_return records;
}

// Blocks until the stream has ended, so the events come back together and in order. The agent is
// held by reference and must live that long.
inline std::vector<JsonObject> stream_all(BaseLangGraphAgent& agent, std::string query, JsonObject kwargs = {}) {
  return host::run_blocking(drain(agent.arun_a2a_stream(std::move(query), std::move(kwargs))));
}

// "<event_type> <step_id> [<previous ids>] <content>": one line per event, for golden tables.
inline std::string outline(const JsonObject& event) {
  // An event of type "x" with step id "b", previous id "a" and content "hi" gives "x b [a] hi";
  // without previous ids it gives "x b [] hi".
  std::string line = std::string(event.at("event_type").as_string());
  const Json* metadata = event.if_contains("metadata");
  // An event without metadata shortens to "x hi". Its content has to be a string here, unlike
  // below.
  if (metadata == nullptr) return line + " " + std::string(event.at("content").as_string());
  const JsonObject& meta = metadata->as_object();
  line += " " + std::string(meta.at("step_id").as_string()) + " [";
  bool first = true;
  for (const Json& id : meta.at("previous_step_ids").as_array()) {
    line += (first ? "" : ", ") + std::string(id.as_string());
    first = false;
  }
  line += "] ";
  const Json& content = event.at("content");
  // Structured content is written as JSON text, so it still fits on the one line.
  line += content.is_string() ? std::string(content.get_string()) : host::to_json_text(content);
  return line;
}

inline std::vector<std::string> outlines(const std::vector<JsonObject>& events) {
  std::vector<std::string> lines;
  for (const auto& event : events) lines.push_back(outline(event));
  return lines;
}

// The nine keys of every built event, in their order.
inline void expect_event_keys(const JsonObject& event) {
  // Collected in iteration order and compared as a list, so a key in the wrong place fails just
  // like a missing one.
  std::vector<std::string> keys;
  for (const auto& entry : event) keys.emplace_back(entry.key());
  std::vector<std::string> expected = {"event_type", "content",    "metadata",   "tool_info",  "is_final",
                                       "artifacts",  "references", "step_usage", "total_usage"};
  // The one optional key. When present it must come last, after total_usage.
  if (event.contains("thinking_and_activity_info")) expected.emplace_back("thinking_and_activity_info");
  EXPECT_EQ(keys, expected);
}

}  // namespace tavren_agents::agent::testing
