// Scripted agents and small helpers for the tool-manager tests.
//
// A scripted agent's A2A stream plays a list of steps: an event yielded as it is, a pause, an
// error raised, or a delegation to one of its own sub-agents. A delegation step runs like a
// graph agent's tool node runs a delegation tool: it yields the agent's tool-call event, runs the
// tool in a task of its own with a stream writer and a run configuration carrying the agent's
// thread id and that event's step id, passes on what the tool wrote, and yields the tool result.
// A scripted graph agent's stream holds its thread's turn, as a graph agent's own stream does,
// and runs its delegations inside it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/errors.hpp"
#include "host/generator.hpp"
#include "host/pyformat.hpp"
#include "host/json.hpp"
#include "host/logging.hpp"
#include "host/task.hpp"
#include "platform/langgraph/stream_writer.hpp"
#include "tavren_agents/agent/base_agent.hpp"
#include "tavren_agents/agent/base_langgraph_agent.hpp"
#include "tavren_agents/agent/thread_turns.hpp"
#include "tavren_agents/utils/langgraph/tool_managers/delegation_tool_manager.hpp"
#include "tavren_agents/utils/logger_manager.hpp"
#include "tavren_agents/utils/testing/log_capture.hpp"

namespace tavren_agents::utils::langgraph::tool_managers::testing {

struct ScriptStep {
  host::JsonObject event;    // yielded unless one of the fields below is set
  std::string delegate_to;   // the sub-agent whose delegation tool runs
  std::string query;
  std::string call_step_id;  // step id of the agent's own tool-call event for that delegation
  double delay = 0;          // seconds before the step
  std::string raise;         // host::RuntimeError with this text
  bool raise_int = false;    // throws an int, as code a user hands the library may
};

inline ScriptStep yield_event(host::JsonObject event) { return ScriptStep{std::move(event)}; }
inline ScriptStep pause(double seconds) {
  ScriptStep step;
  step.delay = seconds;
  return step;
}
inline ScriptStep fail_with(std::string text) {
  ScriptStep step;
  step.raise = std::move(text);
  return step;
}
inline ScriptStep fail_with_int() {
  ScriptStep step;
  step.raise_int = true;
  return step;
}
inline ScriptStep delegate(std::string sub_agent, std::string query, std::string call_step_id) {
  ScriptStep step;
  step.delegate_to = std::move(sub_agent);
  step.query = std::move(query);
  step.call_step_id = std::move(call_step_id);
  return step;
}

// A tool event of `agent` with the given step id (none when empty).
inline host::JsonObject tool_call_event(std::string_view agent, std::string_view tool, std::string_view step_id = "") {
  host::JsonObject metadata{{"agent_name", agent}, {"kind", "agent_thinking_step"}};
  if (!step_id.empty()) metadata["step_id"] = step_id;
  return host::JsonObject{{"event_type", "tool_call"},
                          {"content", "calling"},
                          {"metadata", std::move(metadata)},
                          {"tool_info", {{"tool_calls", host::JsonArray{host::JsonObject{{"id", "c1"}, {"name", tool}}}},
                                         {"status", "running"}}},
                          {"is_final", false}};
}
inline host::JsonObject tool_result_event(std::string_view agent, std::string_view tool,
                                          std::string_view step_id = "") {
  host::JsonObject metadata{{"agent_name", agent}};
  if (!step_id.empty()) metadata["step_id"] = step_id;
  return host::JsonObject{{"event_type", "tool_result"},
                          {"content", "done"},
                          {"metadata", std::move(metadata)},
                          {"tool_info", {{"name", tool}, {"output", "ok"}}},
                          {"is_final", false}};
}
inline host::JsonObject final_event(std::string_view content, host::JsonObject extra = {}) {
  host::JsonObject event{{"event_type", "final_response"}, {"content", content}, {"is_final", true}};
  for (auto& entry : extra) event[entry.key()] = entry.value();
  return event;
}

// What the agents share: the script and what the runs saw.
struct ScriptState {
  std::vector<ScriptStep> script;
  std::vector<host::JsonObject> received_kwargs;
  int active = 0;
  int max_active = 0;
  double run_seconds = 0;  // how long the blocking run takes
};

// Collects what a stream writer is given.
struct CollectingWriter {
  std::shared_ptr<std::vector<host::JsonObject>> items = std::make_shared<std::vector<host::JsonObject>>();
  ::langgraph::StreamWriter writer() const {
    return [items = items](host::Json value) { items->push_back(value.as_object()); };
  }
};

// An agent of a kind without a thread-id key; with `streams` false it has no A2A stream at all.
class ScriptedAgent : public agent::BaseAgent {
 public:
  ScriptedAgent(std::string name, std::vector<ScriptStep> script, std::string description = "", bool streams = true);

  std::string_view class_name() const override { return "ScriptedAgent"; }
  host::Json run(std::string query, host::JsonObject kwargs) override;
  host::Task<host::Json> arun(std::string query, host::JsonObject kwargs) override;
  host::AsyncGenerator<host::Json> arun_stream(std::string query, host::JsonObject kwargs) override;
  void register_a2a_agents(std::vector<::a2a::AgentCard>) override {}
  host::AsyncGenerator<host::JsonObject> arun_a2a_stream(std::string query, host::JsonObject kwargs) override;

  std::shared_ptr<ScriptState> state = std::make_shared<ScriptState>();
  DelegationToolManager manager{this};
  bool streams;
};

// A graph agent (with a thread-id key and a map of tool-call steps) whose stream is scripted.
class ScriptedGraphAgent : public agent::BaseLangGraphAgent {
 public:
  static std::shared_ptr<ScriptedGraphAgent> make(std::string name, std::vector<ScriptStep> script,
                                                  std::string thread_id_key = "thread_id");

  std::string_view class_name() const noexcept override { return "ScriptedGraphAgent"; }
  host::AsyncGenerator<host::JsonObject> arun_a2a_stream(std::string query, host::JsonObject kwargs = {}) override;
  host::Json run(std::string query, host::JsonObject kwargs = {}) override;

  // Its sub-agents, as delegation tools of its own manager.
  void delegate_to(const std::vector<std::shared_ptr<agent::BaseAgent>>& sub_agents);

  std::shared_ptr<ScriptState> state = std::make_shared<ScriptState>();

 protected:
  friend class agent::BaseLangGraphAgent;
  explicit ScriptedGraphAgent(agent::BaseLangGraphAgentOptions options) : BaseLangGraphAgent(std::move(options)) {}
  ::langgraph::CompiledGraphPtr define_graph(::langgraph::StateGraph& graph_builder) override;
  // Its runs and streams are scripted: the graph's input and output hooks are never reached.
  ::langgraph::State _prepare_graph_input(const host::Json&, const agent::RunKwargs&) override { return {}; }
  host::Json _format_graph_output(const host::JsonObject&) override { return nullptr; }
};

// Installs `writer` as the running graph's writer for the scope.
class WriterScope {
 public:
  explicit WriterScope(::langgraph::StreamWriter writer);
  ~WriterScope();
  WriterScope(const WriterScope&) = delete;
  WriterScope& operator=(const WriterScope&) = delete;

 private:
  host::ContextToken token_;
};

// Records the manager modules' log lines at DEBUG and above while it lives.
class LogCapture : public tavren_agents::utils::testing::LogCapture {
 public:
  explicit LogCapture(std::string_view logger_name = "tavren_agents.utils.langgraph.tool_managers")
      : tavren_agents::utils::testing::LogCapture(std::string(logger_name)) {}
  // Messages at `level` or above.
  std::vector<std::string> messages(int level = host::LogLevel::DEBUG) const { return at_least(level); }
};

namespace detail {

// Runs one delegation step as a graph agent's tool node would; returns what the tool wrote and its
// answer's text.
inline host::Task<std::pair<std::vector<host::JsonObject>, std::string>> run_delegation_step(
    DelegationToolManager& manager, ScriptStep step, std::string thread_id, agent::ThreadTurns::Turn turn) {
  langchain_core::ToolPtr tool;
  for (const auto& candidate : manager.get_tools())
    if (candidate->name == "delegate_to_" + step.delegate_to) tool = candidate;
  if (!tool) throw host::KeyError("no delegation tool for " + step.delegate_to);
  CollectingWriter collected;
  auto writer = std::make_shared<const ::langgraph::StreamWriter>(collected.writer());
  host::ContextToken token = ::langgraph::detail::set_stream_writer(writer);
  host::JsonObject configurable{{"parent_step_id", step.call_step_id}};
  if (!thread_id.empty()) configurable["thread_id"] = thread_id;
  langchain_core::RunnableConfig config(host::JsonObject{{"configurable", std::move(configurable)}});
  agent::ThreadTurns::carry(config.objects, turn);
  host::Json input(host::JsonObject{{"query", step.query}});
  auto call = tool->ainvoke(std::move(input), std::move(config));
  auto handle = host::create_task(std::move(call));
  ::langgraph::detail::reset_stream_writer(token);
  std::string answer;
  try {
    langchain_core::ToolOutput output = co_await handle.result();
    answer = host::py_str(output.value());
  } catch (const std::exception& error) {
    answer = std::string("tool error: ") + error.what();
  }
  co_return std::make_pair(std::move(*collected.items), std::move(answer));
}

inline std::string thread_of(const host::JsonObject& kwargs, const std::string& key) {
  const host::Json* configurable = kwargs.if_contains("configurable");
  if (!configurable || !configurable->is_object()) return "";
  const host::Json* thread = configurable->get_object().if_contains(key);
  return thread && thread->is_string() ? std::string(thread->get_string()) : "";
}

struct ActiveRun {
  ScriptState& state;
  explicit ActiveRun(ScriptState& s) : state(s) { state.max_active = std::max(state.max_active, ++state.active); }
  ~ActiveRun() { --state.active; }
};

}  // namespace detail

// `turn_owner`: the agent whose turn on `thread_id` the stream holds; none for an agent of a kind
// without threads.
inline host::AsyncGenerator<host::JsonObject> play_script(std::string agent_name, std::shared_ptr<ScriptState> state,
                                                          DelegationToolManager* manager, std::string thread_id,
                                                          const agent::BaseAgent* turn_owner = nullptr) {
  return host::make_generator<host::JsonObject>(
      [agent_name = std::move(agent_name), state = std::move(state), manager, thread_id = std::move(thread_id),
       turn_owner](host::Yield<host::JsonObject> yield) -> host::Task<> {
        agent::ThreadTurns::Turn turn;
        if (turn_owner && !thread_id.empty()) {
          std::vector<agent::ThreadTurns::Key> keys{agent::ThreadTurns::Key{turn_owner, "", thread_id}};
          turn = co_await agent::ThreadTurns::take(std::move(keys), agent_name);
        }
        detail::ActiveRun active(*state);
        for (const ScriptStep& step : state->script) {
          if (step.delay > 0) co_await host::sleep(step.delay);
          if (!step.raise.empty()) throw host::RuntimeError(step.raise);
          if (step.raise_int) throw 42;
          if (step.delegate_to.empty()) {
            host::JsonObject event = step.event;
            if (!event.empty()) co_await yield(std::move(event));
            continue;
          }
          const std::string tool_name = "delegate_to_" + step.delegate_to;
          host::JsonObject call = tool_call_event(agent_name, tool_name, step.call_step_id);
          co_await yield(std::move(call));
          std::pair<std::vector<host::JsonObject>, std::string> outcome;
          {
            auto running = detail::run_delegation_step(*manager, step, thread_id, turn);
            outcome = co_await std::move(running);
          }
          auto& [written, answer] = outcome;
          for (auto& item : written) co_await yield(std::move(item));
          host::JsonObject result = tool_result_event(agent_name, tool_name, step.call_step_id + "_done");
          result["tool_info"].as_object()["output"] = answer;
          co_await yield(std::move(result));
        }
      });
}

inline ScriptedAgent::ScriptedAgent(std::string name, std::vector<ScriptStep> script, std::string description,
                                    bool streams_)
    : agent::BaseAgent([&] {
        agent::BaseAgentOptions options;
        options.name = std::move(name);
        options.instruction = "";
        options.description = std::move(description);
        return options;
      }()),
      streams(streams_) {
  state->script = std::move(script);
}

inline host::Json ScriptedAgent::run(std::string query, host::JsonObject kwargs) {
  if (state->run_seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(state->run_seconds));
  state->received_kwargs.push_back(std::move(kwargs));
  return host::JsonObject{{"output", "ran: " + query}};
}

inline host::Task<host::Json> ScriptedAgent::arun(std::string query, host::JsonObject kwargs) {
  co_return run(std::move(query), std::move(kwargs));
}

inline host::AsyncGenerator<host::Json> ScriptedAgent::arun_stream(std::string, host::JsonObject) {
  return host::make_generator<host::Json>([](host::Yield<host::Json>) -> host::Task<> { co_return; });
}

inline host::AsyncGenerator<host::JsonObject> ScriptedAgent::arun_a2a_stream(std::string query,
                                                                             host::JsonObject kwargs) {
  if (!streams) return agent::BaseAgent::arun_a2a_stream(std::move(query), std::move(kwargs));
  state->received_kwargs.push_back(kwargs);
  return play_script(name, state, &manager, "");
}

inline std::shared_ptr<ScriptedGraphAgent> ScriptedGraphAgent::make(std::string name, std::vector<ScriptStep> script,
                                                                    std::string thread_id_key) {
  agent::BaseLangGraphAgentOptions options;
  options.name = std::move(name);
  options.instruction = "scripted";
  options.thread_id_key = std::move(thread_id_key);
  auto agent = agent::BaseLangGraphAgent::create<ScriptedGraphAgent>(std::move(options));
  agent->state->script = std::move(script);
  return agent;
}

inline host::AsyncGenerator<host::JsonObject> ScriptedGraphAgent::arun_a2a_stream(std::string, host::JsonObject kwargs) {
  state->received_kwargs.push_back(kwargs);
  return play_script(name, state, delegation_tool_manager.get(), detail::thread_of(kwargs, thread_id_key), this);
}

inline host::Json ScriptedGraphAgent::run(std::string query, host::JsonObject kwargs) {
  state->received_kwargs.push_back(std::move(kwargs));
  return host::JsonObject{{"output", "ran: " + query}};
}

inline void ScriptedGraphAgent::delegate_to(const std::vector<std::shared_ptr<agent::BaseAgent>>& sub_agents) {
  delegation_tool_manager->register_resources(sub_agents);
}

inline ::langgraph::CompiledGraphPtr ScriptedGraphAgent::define_graph(::langgraph::StateGraph& graph_builder) {
  graph_builder.add_node("noop", [](const ::langgraph::State&, const langchain_core::RunnableConfig&)
                                     -> host::Task<::langgraph::StateUpdate> { co_return ::langgraph::StateUpdate{}; });
  graph_builder.set_entry_point("noop");
  graph_builder.add_edge("noop", std::string(::langgraph::END));
  return graph_builder.compile();
}

inline WriterScope::WriterScope(::langgraph::StreamWriter writer)
    : token_(::langgraph::detail::set_stream_writer(std::make_shared<const ::langgraph::StreamWriter>(std::move(writer)))) {}
inline WriterScope::~WriterScope() { ::langgraph::detail::reset_stream_writer(token_); }

inline langchain_core::ToolPtr tool_named(const DelegationToolManager& manager, std::string_view name) {
  for (const auto& tool : manager.get_tools())
    if (tool->name == "delegate_to_" + std::string(name)) return tool;
  return nullptr;
}

}  // namespace tavren_agents::utils::langgraph::tool_managers::testing
