// The reference agent: a ReAct loop on a two-node state graph.
//
//   agent --(tool calls)--> tools --> agent ... --(no tool calls, or the last step)--> end
//
// The model node calls the agent's LM invoker or chat model with the instruction, extended by a
// summary of the conversation's stored tool outputs when there are any. The tools node runs every
// tool call of the model's answer as a task of its own, resolves "$tool_output.<call_id>"
// arguments from the store, gives each tool a run configuration of its own (per-tool settings,
// the store, the call id, the parent step id), lets streaming tools write stream events while they
// run, and folds the results in the order the tasks finish. A tool's failure never reaches the
// graph: it becomes the tool's answer, which the model reads on its next turn.
//
//   LangGraphReactAgentOptions options;
//   options.name = "weather";
//   options.model = "openai/gpt-4o";
//   options.tools = {weather_tool};
//   auto agent = LangGraphReactAgent::create<LangGraphReactAgent>(std::move(options));
//
// Threads (see base_langgraph_agent.hpp): runs on several threads at once each offer and call the
// tools of the graph they took at their start; the tool-output store is shared by every run and
// guards itself, and so does the record of the calls running now, which any thread may read
// (running_tool_calls).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/langchain_core/base_tool.hpp"
#include "platform/langchain_core/messages.hpp"
#include "platform/langchain_core/runnable_config.hpp"
#include "platform/langchain_core/tool_output.hpp"
#include "platform/langgraph/state.hpp"
#include "platform/langgraph/state_graph.hpp"
#include "platform/langgraph/stream_writer.hpp"
#include "tavren_agents/agent/base_langgraph_agent.hpp"
#include "tavren_agents/agent/langgraph_react_agent_output.hpp"
#include "tavren_agents/agent/langgraph_react_agent_state.hpp"
#include "tavren_agents/agent/running_tool_calls.hpp"

namespace tavren_agents::utils::langgraph::tool_output_management {
class ToolOutputManager;
}

namespace tavren_inference {
struct Message;
}

namespace tavren_agents::agent {

using ToolOutputManagerPtr = std::shared_ptr<utils::langgraph::tool_output_management::ToolOutputManager>;

struct LangGraphReactAgentOptions : BaseLangGraphAgentOptions {
  // The instruction defaults to DEFAULT_INSTRUCTION and the state to react_agent_state_schema().
  LangGraphReactAgentOptions();

  // Sub-agents, reached through delegation tools (coordinator mode).
  std::vector<std::shared_ptr<BaseAgent>> agents;
  // The conversation's store of tool outputs; none switches the stored-output features off
  // (summary in the instruction, argument references, automatic storage).
  ToolOutputManagerPtr tool_output_manager;
};

// The tools a tools node can call, by their current (provider-conform) name.
using ToolMap = std::map<std::string, langchain_core::ToolPtr, std::less<>>;

// What the managed run of one tool gives: its output (or the failure text that replaces it), the
// seconds it took and the references it offered.
struct ManagedToolExecution {
  langchain_core::ToolOutput tool_output;
  double execution_time = 0.0;
  host::JsonArray references;
};

// The accumulators of one pass of the tools node.
struct ToolStepAccumulators {
  host::JsonArray tool_messages;
  host::JsonArray pending_artifacts;
  host::JsonObject aggregated_metadata_delta;
  host::JsonArray reference_updates;
  std::vector<host::Json> total_tools_token_usage;
};

class LangGraphReactAgent : public BaseLangGraphAgent {
 public:
  std::string_view class_name() const noexcept override { return "LangGraphReactAgent"; }

  ToolOutputManagerPtr tool_output_manager;

  // ---- graph and routing
  ::langgraph::CompiledGraphPtr define_graph(::langgraph::StateGraph& graph_builder) override;
  ::langgraph::NodeFn _create_agent_node();
  ::langgraph::NodeFn _create_tool_node_logic();
  ::langgraph::RouteFn _create_should_continue_logic(std::string end_node);
  ::langgraph::State _prepare_graph_input(const host::Json& input_data, const RunKwargs& kwargs) override;
  host::Json _format_graph_output(const host::JsonObject& final_state_result) override;

  // ---- model node
  host::Task<::langgraph::StateUpdate> _handle_lm_invoker_call(std::vector<langchain_core::MessagePtr> current_messages,
                                                               const ::langgraph::State& state,
                                                               const langchain_core::RunnableConfig& config);
  host::Task<::langgraph::StateUpdate> _handle_langchain_model_call(
      std::vector<langchain_core::MessagePtr> current_messages, const ::langgraph::State& state,
      const langchain_core::RunnableConfig& config);
  // The instruction with the block that lists the thread's stored tool outputs, or the base
  // instruction unchanged when the store is not in use or holds nothing for the thread. It reads
  // the store, so call it off the event loop.
  std::string _build_tool_output_aware_instruction(const std::string& base_instruction,
                                                   const ::langgraph::State& state,
                                                   const langchain_core::RunnableConfig* config = nullptr);

  // ---- tools node
  // The calls its tools node is running now for the thread's run (see BaseAgent).
  std::vector<std::string> running_tool_calls(std::string_view thread_id) const override;
  host::Task<::langgraph::StateUpdate> _execute_tool_calls(const langchain_core::AIMessage& last_message,
                                                           const ::langgraph::State& state,
                                                           const langchain_core::RunnableConfig& config);
  static void _accumulate_tool_result(const ToolCallResult& tool_result, ToolStepAccumulators& accumulators);
  static ::langgraph::StateUpdate _build_tool_state_updates(ToolStepAccumulators accumulators);
  // The tools' usage summed, null when none reported any.
  static host::Json _process_tool_usage(const std::vector<host::Json>& total_tools_token_usage);
  static void _add_usage_metadata_to_tool_message(host::JsonArray& messages, const host::Json& usage_metadata);

  // ---- one tool call
  host::Task<ToolCallResult> _run_single_tool_call(const ToolMap& tool_map, host::JsonObject tool_call,
                                                   const langchain_core::RunnableConfig& config,
                                                   const ::langgraph::State& state,
                                                   const host::JsonArray& pending_artifacts);
  host::Task<ManagedToolExecution> _execute_tool_with_management(langchain_core::ToolPtr tool,
                                                                 const host::JsonObject& tool_call,
                                                                 host::Json tool_call_id,
                                                                 const langchain_core::RunnableConfig& config,
                                                                 const ::langgraph::State& state);
  // The call's arguments with their references resolved when the store is in use and the thread
  // holds outputs; ToolReferenceError for a bad reference. It reads the store: call it off the
  // event loop.
  host::JsonObject _resolve_tool_arguments(const host::JsonObject& tool_call, const ::langgraph::State& state,
                                           const langchain_core::RunnableConfig* config = nullptr);
  host::Task<langchain_core::ToolOutput> _execute_tool_with_streaming(langchain_core::ToolPtr tool,
                                                                      const host::JsonObject& tool_call,
                                                                      host::JsonObject arguments,
                                                                      const langchain_core::RunnableConfig* tool_config);
  void _emit_tool_error_event(const ::langgraph::StreamWriter& writer, std::string_view tool_name,
                              std::string_view error_msg);
  // ---- one tool's output as messages, artifacts and a metadata delta (langgraph_react_agent_output.hpp)
  // The dispatcher: a command, a text or the older map form, each to its handler.
  static ProcessedToolOutput _process_tool_output_result(const langchain_core::ToolOutput& tool_output,
                                                         const host::JsonObject& tool_call, double execution_time,
                                                         const host::JsonArray& pending_artifacts);
  // The handlers: each converts, and the command's and the older form's merge the output's
  // metadata into `metadata_delta`.
  static ProcessedToolOutput _handle_command_output(const ::langgraph::Command& tool_output,
                                                    const host::JsonObject& tool_call, double execution_time,
                                                    host::JsonObject metadata_delta);
  static ProcessedToolOutput _handle_string_output(std::string_view tool_output, const host::JsonObject& tool_call,
                                                   double execution_time);
  static ProcessedToolOutput _handle_legacy_output(const host::Json& tool_output, const host::JsonObject& tool_call,
                                                   double execution_time, const host::JsonArray& pending_artifacts,
                                                   host::JsonObject metadata_delta);
  // The conversions.
  static ProcessedToolOutput _process_command_tool_output(const ::langgraph::Command& tool_output,
                                                          const host::JsonObject& tool_call, double execution_time);
  static std::pair<host::JsonArray, host::JsonArray> _process_simple_tool_output(std::string_view agent_result_text,
                                                                                 const host::JsonObject& tool_call,
                                                                                 double execution_time);
  // Deprecated: its warning names `where`, the call of it.
  static std::pair<host::JsonArray, host::JsonArray> _process_legacy_tool_output(
      const host::Json& tool_output, const host::JsonObject& tool_call, double execution_time,
      const host::JsonArray& pending_artifacts, std::source_location where = std::source_location::current());
  static void _process_legacy_metadata(const host::Json& tool_output, host::JsonArray& messages,
                                       host::JsonObject& metadata_delta);
  static void _attach_previous_step_ids_to_message(host::JsonArray& messages, const host::Json& prev_ids);
  // The older artifact handling: not called by the dispatcher, kept for callers of its own.
  static host::Json _handle_tool_artifacts(const host::Json& tool_output, host::JsonArray& pending_artifacts);

  // ---- per-tool configuration
  langchain_core::RunnableConfig _create_enhanced_tool_config(const langchain_core::RunnableConfig* config,
                                                              const ::langgraph::State& state,
                                                              std::string_view tool_name,
                                                              const host::Json& tool_call_id);
  langchain_core::RunnableConfig _create_tool_config(const langchain_core::RunnableConfig* base_config,
                                                     const ::langgraph::State& state,
                                                     std::optional<std::string_view> tool_name = std::nullopt);
  // The effective metadata of one tool: agent defaults, agent per-tool entries (direct, then
  // nested), request flat entries, request per-tool entries; later layers win key by key.
  host::JsonObject _resolve_tool_metadata(std::string_view tool_name, const host::Json* metadata) const;
  void _apply_agent_defaults(host::JsonObject& effective_metadata, std::string_view tool_name) const;
  void _apply_global_metadata(host::JsonObject& effective_metadata, const host::Json* metadata) const;
  void _apply_per_tool_metadata(host::JsonObject& effective_metadata, std::string_view tool_name,
                                const host::Json* metadata) const;
  host::JsonObject _sanitize_tool_names_map(const host::JsonObject& tools_map) const;
  // The thread id of a run configuration; a fresh one (with a warning) when there is none.
  // host::KeyError when the configuration lacks "configurable" or the thread id key.
  std::string _extract_thread_id_from_config(const langchain_core::RunnableConfig* config) const;

  // ---- storage and references
  host::JsonArray _extract_references_from_tool(langchain_core::BaseTool& tool,
                                                const langchain_core::ToolOutput& tool_output) const;
  // Stores the output when the tool asks for it, off the event loop. Failures propagate.
  host::Task<void> _handle_automatic_tool_storage(ToolStorageParams params,
                                                  const langchain_core::RunnableConfig* config = nullptr);
  static host::Json _extract_storable_data(const langchain_core::ToolOutput& tool_output);

 protected:
  friend class BaseLangGraphAgent;
  explicit LangGraphReactAgent(LangGraphReactAgentOptions options);
  void _complete_construction() override;

 private:
  host::Task<::langgraph::StateUpdate> run_agent_node(const ::langgraph::State& state,
                                                      const langchain_core::RunnableConfig& config);
  host::Task<::langgraph::StateUpdate> run_tool_node(const ::langgraph::State& state,
                                                     const langchain_core::RunnableConfig& config);
  // The call of `tool_call` in the run of `config`, counted as running while the result lives.
  RunningToolCalls::Call count_running_call(const langchain_core::RunnableConfig& config,
                                            const host::JsonObject& tool_call) const;
  // One task of the tools node: the call's result, or the error text of the failure that ended it.
  host::Task<ToolCallResult> run_tool(const ToolMap& tool_map, host::JsonObject tool_call,
                                      const langchain_core::RunnableConfig& config, const ::langgraph::State& state,
                                      const host::JsonArray& pending_artifacts);
  // The model node over the LM invoker, with the request read straight from the state.
  host::Task<::langgraph::StateUpdate> call_lm_invoker_on_state(const ::langgraph::State& state,
                                                                const langchain_core::RunnableConfig& config);
  // The invoker's answer to a request, as the model node's update; offers the run's tools.
  host::Task<::langgraph::StateUpdate> invoke_lm(std::vector<tavren_inference::Message> request,
                                                 const ::langgraph::State& state,
                                                 const langchain_core::RunnableConfig& config);
  // The model's answer as the node's update, each of its calls under an id of its own in the
  // thread; reads the store off the event loop.
  host::Task<::langgraph::StateUpdate> answer_update_on(langchain_core::AIMessage answer, const ::langgraph::State& state,
                                                        const langchain_core::RunnableConfig& config);
  // The instruction for one model call; reads the store off the event loop.
  host::Task<std::string> instruction_for_call(const ::langgraph::State& state,
                                               const langchain_core::RunnableConfig& config);
  // The state's store, when the agent was given one as well; null otherwise.
  ToolOutputManagerPtr store_in_use(const ::langgraph::State& state) const;
  // The tools of the run that `config` belongs to, by name.
  ToolMap build_tool_map(const langchain_core::RunnableConfig& config) const;

  std::vector<std::shared_ptr<BaseAgent>> pending_agents_;
  // What the tools node is running, for every run at once; guards itself.
  const std::shared_ptr<RunningToolCalls> running_calls_ = std::make_shared<RunningToolCalls>();
};

using LangGraphReactAgentPtr = std::shared_ptr<LangGraphReactAgent>;

}  // namespace tavren_agents::agent
