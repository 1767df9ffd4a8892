// The base of every agent that runs on a state graph.
//
// A subclass supplies the graph (define_graph) and the two ends of a run: the graph input made
// from a query (_prepare_graph_input) and the answer made from the final state
// (_format_graph_output). This class does the rest: it resolves and configures the agent's tools,
// compiles the graph through the subclass and compiles it again whenever the tools change (remote
// A2A agents, sub-agents, replaced tools, the MCP tools of their start-up), consults the
// conversation memory before a run and saves the exchange after it, and answers through run,
// arun, arun_stream and arun_a2a_stream.
//
// Construction has two phases, because the graph is built through a virtual hook: the subclass's
// constructor runs first, then _complete_construction() sets up memory, tool managers and tools
// and compiles the graph, with every hook dispatched to the most derived class. Build agents
// with BaseLangGraphAgent::create<Agent>(...), which runs both phases and hands back the agent
// only when both succeeded.
//
// Threads (see also base_agent.hpp): runs may go on several threads at once, and a run's MCP start
// rebuilds the graph while others run. A build changes the tool fields (regular_tools, mcp_tools,
// resolved_tools, _compiled_graph) and then publishes the graph and its tools whole, as one
// AgentGraph; a run takes the published one once, at its start (in its run configuration, see
// _run_graph), and its nodes read their tools from it, never from the fields. Once a run has
// taken a graph, its tools keep their names: a later build renames only tools that no run of any
// agent uses yet (see _sanitize_tool_names). The fields are the builder's: set-up calls and the
// MCP start (under _mcp_init_lock) change them, one at a time. The per-thread maps of the A2A
// stream are guarded by _thread_maps_mutex; the memory and the checkpointer are shared by every
// run and guard themselves. Runs that keep one thread's state in one checkpointer take turns on
// it, runs of every kind and of every agent object alike (see _take_thread_turn). An event
// emitter given at construction serves every run that brings none of its own: its handlers are
// called from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host/context.hpp"
#include "host/generator.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/langchain_core/base_tool.hpp"
#include "platform/langchain_core/messages.hpp"
#include "platform/langchain_core/runnable_config.hpp"
#include "platform/langgraph/compiled_state_graph.hpp"
#include "platform/langgraph/state_graph.hpp"
#include "platform/langgraph/stream_writer.hpp"
#include "tavren_agents/agent/base_agent.hpp"
#include "tavren_agents/agent/streaming_context.hpp"
#include "tavren_agents/agent/thread_lru_map.hpp"
#include "tavren_agents/agent/thread_turns.hpp"
#include "tavren_agents/memory/constants.hpp"
#include "tavren_agents/types/a2a_events.hpp"

namespace a2a {
struct AgentCard;
}
namespace tavren_core {
class EventEmitter;
}
namespace tavren_agents::memory {
class BaseMemory;
}
namespace tavren_agents::utils::langgraph::tool_managers {
class A2AToolManager;
class DelegationToolManager;
}  // namespace tavren_agents::utils::langgraph::tool_managers
namespace tavren_agents::mcp::client::langchain {
class LangchainMCPClient;
}

namespace tavren_agents::agent {

// The thread id of the A2A stream that runs in the current asynchronous context (and in the
// tasks started from it); unset outside a stream.
inline host::ContextVar<std::string> _THREAD_ID_CVAR{"tavren_agents_thread_id"};
// How the A2A stream links a tool call to the tool steps completed before it: "parallel" (all of
// them) or "sequential" (the latest).
inline host::ContextVar<std::string> _OPERATION_MODE_CVAR{"tavren_agents_operation_mode", "parallel"};

// The graph state of an agent without a state schema of its own: "messages" alone, merged with
// the message reducer.
::langgraph::StateSchema DefaultAgentState();

// Construction options of a graph agent: those of every agent, then its own.
struct BaseLangGraphAgentOptions : BaseAgentOptions {
  // The graph state; none selects DefaultAgentState.
  std::optional<::langgraph::StateSchema> state_schema;
  // The key of the thread id in a run configuration's "configurable" map.
  std::string thread_id_key = "thread_id";
  // Emitter for streaming through an LM invoker; subclasses hand it on to their model step.
  std::shared_ptr<tavren_core::EventEmitter> event_emitter;
  // Conversation persistence; subclasses compile their graph with it.
  std::shared_ptr<::langgraph::BaseCheckpointSaver> checkpointer;
};

// The keyword options of one run: their data, and the live objects that travel with them (the
// event emitter that the plain stream over an LM invoker hands to the run, say).
struct RunKwargs {
  host::JsonObject data;
  langchain_core::LiveObjects objects;
  // The options the caller handed by reference, of which `data` is a copy: a thread id the run
  // generates goes into their "configurable" map too. Null for options handed by value.
  host::JsonObject* callers_options = nullptr;

  RunKwargs() = default;
  RunKwargs(host::JsonObject data_) : data(std::move(data_)) {}  // NOLINT: implicit on purpose
};

class BaseLangGraphAgent : public BaseAgent {
 public:
  using ToolPtr = langchain_core::ToolPtr;
  using ToolList = std::vector<ToolPtr>;
  using A2AEvent = types::A2AEvent;
  using A2AStreamEventType = types::A2AStreamEventType;

  // Runs the subclass's constructor with `args`, then the second phase of construction. Errors of
  // either phase propagate and no agent results.
  template <class Agent, class... Args>
  static std::shared_ptr<Agent> create(Args&&... args) {
    std::shared_ptr<Agent> agent(new Agent(std::forward<Args>(args)...));
    agent->_complete_construction();
    return agent;
  }

  ~BaseLangGraphAgent() override;

  std::string_view class_name() const noexcept override { return "BaseLangGraphAgent"; }

  // "parallel" or "sequential", for the current asynchronous context and the tasks started from
  // it later; host::ValueError for any other text (nothing changes then).
  static void set_operation_mode(std::string_view mode);

  // --- Tools --------------------------------------------------------------------------------
  void register_a2a_agents(std::vector<::a2a::AgentCard> agent_cards) override;
  void register_delegation_agents(const std::vector<std::shared_ptr<BaseAgent>>& agents);
  // Replaces the regular tools; the graph is compiled again unless rebuild_graph is false.
  void update_regular_tools(const ToolList& new_tools, std::optional<bool> rebuild_graph = std::nullopt);

  // --- Runs ---------------------------------------------------------------------------------
  // {"output": formatted output, "full_final_state": final state}.
  host::Json run(std::string query, host::JsonObject kwargs = {}) override;
  host::Task<host::Json> arun(std::string query, host::JsonObject kwargs) override;
  // The same runs over the caller's own options (agent->run(query, std::ref(options))): a thread
  // id a run generates also goes into their "configurable" map, so that the next run with these
  // options goes on on that thread. The options must outlive the run, and the caller leaves them
  // alone while it runs (the run writes into them on the thread it runs on).
  host::Json run(std::string query, std::reference_wrapper<host::JsonObject> kwargs);
  host::Task<host::Json> arun(std::string query, std::reference_wrapper<host::JsonObject> kwargs);
  // Text pieces, {"tool_output": ...} records and at most one {"error": ...} record at the end.
  host::AsyncGenerator<host::Json> arun_stream(std::string query, host::JsonObject kwargs) override;

  // --- MCP ----------------------------------------------------------------------------------
  // Closes the MCP client's sessions; client, tools and graph stay as they are.
  host::Task<void> cleanup() override;

  // --- Fields (read by subclasses, tool managers and executors) -----------------------------
  std::optional<::langgraph::StateSchema> state_schema;
  std::string thread_id_key;
  std::shared_ptr<tavren_core::EventEmitter> event_emitter;
  std::shared_ptr<::langgraph::BaseCheckpointSaver> checkpointer;

  std::shared_ptr<memory::BaseMemory> _mem0_client;
  std::shared_ptr<memory::BaseMemory> memory;
  host::Json memory_backend;
  std::string memory_agent_id;
  host::Json memory_namespace;
  std::int64_t memory_retrieval_limit = memory::MemoryDefaults::RETRIEVAL_LIMIT;
  std::int64_t memory_max_chars = memory::MemoryDefaults::MAX_CHARS;

  std::shared_ptr<utils::langgraph::tool_managers::A2AToolManager> a2a_tool_manager;
  std::shared_ptr<utils::langgraph::tool_managers::DelegationToolManager> delegation_tool_manager;

  // The builder's fields (see Threads above): runs read _run_graph(config) instead.
  ToolList regular_tools;
  // The MCP servers' tools, from their start-up (a run's or _ensure_mcp_tools_initialized): the
  // very objects the graph's runs call, so a field set on one after the start-up and before the
  // runs (store_final_output) reaches them. A start-up after the servers changed makes them anew.
  ToolList mcp_tools;
  // Everything the graph offers: regular, A2A, delegation, then MCP tools.
  ToolList resolved_tools;
  ::langgraph::CompiledGraphPtr _compiled_graph;

  // A compiled graph and the tools its nodes offer, as runs use them: made whole and never changed.
  struct AgentGraph {
    ::langgraph::CompiledGraphPtr graph;
    ToolList tools;
  };
  using AgentGraphPtr = std::shared_ptr<const AgentGraph>;

  // Per-thread step linkage of the A2A stream, keyed by thread id. Streams of different threads
  // may run on different loops at once: read and change these under _thread_maps_mutex only.
  mutable std::mutex _thread_maps_mutex;
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> _tool_parent_map_by_thread;
  std::unordered_map<std::string, std::vector<std::string>> _completed_tool_steps_by_thread;
  std::unordered_map<std::string, std::string> _last_status_step_id_by_thread;
  // The coordinator list lasts across the streams of a thread id, so that the first tool call of a
  // thread's next message links to the earlier stream's results. It holds the lists of at most
  // kCoordinatorThreadBound thread ids (10,000): past that, the thread id used least recently goes.
  static constexpr std::size_t kCoordinatorThreadBound = 10'000;
  ThreadLruMap<std::vector<std::string>> _coordinator_completed_tool_steps_by_thread{kCoordinatorThreadBound};

 protected:
  explicit BaseLangGraphAgent(BaseLangGraphAgentOptions options);

  // Second phase of construction: memory, tool managers, tools, the first graph. A subclass that
  // has more to do once the graph exists overrides it and calls this first.
  virtual void _complete_construction();

  // --- Hooks of the subclass ----------------------------------------------------------------
  // A subclass must supply all three; their bodies here raise host::NotImplementedError, for a
  // subclass that calls them.
  // Adds nodes and edges to a fresh graph over the agent's state and compiles it (with
  // `checkpointer`).
  virtual ::langgraph::CompiledGraphPtr define_graph(::langgraph::StateGraph& graph_builder) = 0;
  // The initial graph state for a query (a text, or structured input) and the run's options.
  virtual ::langgraph::State _prepare_graph_input(const host::Json& input_data, const RunKwargs& kwargs) = 0;
  // The run's answer from the final state.
  virtual host::Json _format_graph_output(const host::JsonObject& final_state_result) = 0;

  // --- Memory -------------------------------------------------------------------------------
  std::string _default_memory_agent_id(std::string_view name) const;
  void _initialize_memory_from_kwargs(std::string_view agent_name, host::JsonObject& kwargs);
  bool _memory_enabled() const noexcept { return memory != nullptr; }
  // The search and the save call the memory service: run them off the event loop (to_thread).
  host::JsonArray _memory_search(const host::Json& query, const std::optional<std::string>& override_user_id = {});
  std::string _format_memory_hits_prefix(const host::JsonArray& hits,
                                         std::int64_t max_items = memory::MemoryDefaults::MAX_ITEMS);
  std::pair<host::Json, host::JsonArray> _augment_query_with_memory(const host::Json& query,
                                                                    const std::optional<std::string>& memory_user_id = {});
  void _memory_save_interaction(std::string_view user_text, std::string_view ai_text,
                                const std::optional<std::string>& memory_user_id = {});
  // The same two off the event loop.
  host::Task<std::pair<host::Json, host::JsonArray>> _aaugment_query_with_memory(host::Json query,
                                                                                 std::optional<std::string> memory_user_id);
  host::Task<void> _amemory_save_interaction(std::string user_text, std::string ai_text,
                                             std::optional<std::string> memory_user_id);

  // --- Tool resolution ----------------------------------------------------------------------
  ToolList _resolve_and_validate_tools();
  void _configure_injected_tool(langchain_core::BaseTool& tool);
  bool _should_auto_inject_config(const langchain_core::BaseTool& tool) const;
  void _auto_inject_config_capabilities(langchain_core::BaseTool& tool);
  void _apply_agent_config_to_tool(langchain_core::BaseTool& tool);
  const host::Json* _get_agent_config_for_tool(std::string_view tool_name) const;
  void _rebuild_resolved_tools();

  // --- Graph building -----------------------------------------------------------------------
  // Renames the resolved tools as the provider needs; a name that is valid already is not written,
  // nor that of a tool a run has started with, since runs may be reading it.
  void _sanitize_tool_names();
  // Builds and compiles a graph from resolved_tools without storing it.
  ::langgraph::CompiledGraphPtr _build_and_compile_graph();
  void _rebuild_graph();
  // The graph and tools runs start with now; from here on those tools keep their names.
  AgentGraphPtr _published_graph() const;
  // The graph a run took at its start, carried by its run configuration (its nodes get that
  // configuration); the published one for a configuration that no run of this agent made.
  AgentGraphPtr _run_graph(const langchain_core::RunnableConfig& config) const;

  // --- Runs and output extraction -----------------------------------------------------------
  host::Task<host::Json> _arun(std::string query, RunKwargs kwargs);
  // arun's task, holding the agent until it ends.
  host::Task<host::Json> _arun_holding_agent(std::string query, RunKwargs kwargs);
  // arun with live objects among the options: the MCP set-up, then _arun.
  host::Task<host::Json> _arun_with_kwargs(std::string query, RunKwargs kwargs);
  // {"configurable": ...} with a thread id under the thread id key; writes a generated id into the
  // options' "configurable" map, and into the caller's (see RunKwargs::callers_options), so that
  // a caller that handed its options by reference keeps the thread on its next run with them.
  // Carries the published graph as the run's (see _run_graph): a run makes it once, at its start.
  langchain_core::RunnableConfig _create_graph_config(RunKwargs& kwargs);
  // This run's turn on what it shares with other runs (see ThreadTurns), held until the graph run
  // has ended, and carried in `config` for the runs it delegates to. With a checkpointer, the
  // thread's stored state in the run's checkpoint namespace: each run loads the latest checkpoint
  // and writes its own over it, so two at once, of any agent object on that checkpointer, would
  // lose one exchange. With `step_links_thread` (the A2A stream's), also this agent object's
  // step links of that thread, which the stream resets at its start and drops at its end. Without
  // either the run shares nothing and waits for none. A wait that closes a circle raises
  // host::RecursionError.
  host::Task<ThreadTurns::Turn> _take_thread_turn(langchain_core::RunnableConfig& config, const AgentGraph& graph,
                                                  std::string step_links_thread = {});
  host::Json _extract_metadata_from_kwargs(const RunKwargs& kwargs) const;
  std::optional<host::Json> _extract_output_from_dict_state(const host::JsonObject& dict_state) const;
  std::optional<host::Json> _extract_output_from_list_state(const host::JsonArray& list_state) const;
  host::Json _extract_output_from_final_state(const host::Json& final_state_result) const;
  // The thread id key in force ("thread_id" when thread_id_key is empty).
  std::string_view _effective_thread_id_key() const noexcept;

  // --- Plain streaming ----------------------------------------------------------------------
  host::AsyncGenerator<host::Json> _arun_stream(std::string query, RunKwargs kwargs);
  host::AsyncGenerator<host::Json> _stream_with_lm_invoker(std::string query, RunKwargs kwargs);
  host::AsyncGenerator<host::Json> _stream_with_langgraph(std::string query, RunKwargs kwargs);
  // The run task of the LM-invoker road: the run with `emitter` among its options, then the
  // emitter's close, whatever the run's outcome.
  host::Task<void> _run_and_cleanup(std::shared_ptr<BaseAgent> keep_alive, std::string query, RunKwargs kwargs,
                                    std::shared_ptr<tavren_core::EventEmitter> emitter);
  // The bodies of the two roads, yielding through the stream that runs them (so that arun_stream
  // runs a road in its own body instead of reading a nested stream).
  host::Task<void> _stream_with_lm_invoker_into(host::Yield<host::Json> yield, std::string query, RunKwargs kwargs);
  host::Task<void> _stream_with_langgraph_into(host::Yield<host::Json> yield, std::string query, RunKwargs kwargs);
  std::optional<host::Json> _process_langgraph_event(const host::JsonObject& event) const;
  bool _should_yield_a2a_event(const A2AEvent& event_data) const;

  // --- MCP hooks ----------------------------------------------------------------------------
  void _initialize_mcp_client() override;
  host::Task<void> _register_mcp_tools() override;
  // The bound on the whole MCP start-up (connecting and listing tools), in seconds.
  double _mcp_init_timeout_seconds = 30.0;

 public:
  // ===== A2A stream ========================================================================
  // Declarations of the A2A stream; their definitions are in base_langgraph_agent_stream*.cpp.
  //
  // The run as stream events: a status update first, then the events of the graph run, closed by
  // a final response, or by one failure record {"event_type": "error", "status": "failed",
  // "content", ["artifacts"]} when the run fails after the start. Lazy: nothing runs before the
  // first next(). Streams of this agent object on one thread id take turns, and take them with
  // every run that keeps the thread's state in the same checkpointer.
  host::AsyncGenerator<host::JsonObject> arun_a2a_stream(std::string query, host::JsonObject kwargs) override;

  // Every event of the agent comes out of these: the nine keys "event_type" .. "total_usage" in
  // order, then "thinking_and_activity_info" when given.
  A2AEvent _create_a2a_event(A2AStreamEventType event_type, std::string content, A2AEventParts parts);
  A2AEvent _create_a2a_event(A2AStreamEventType event_type, std::string content);
  // Writes a "tool_call" / "tool_result" event made from a streaming tool's chunk to `writer`;
  // chunks of other kinds are dropped.
  void _create_tool_streaming_event(const host::JsonObject& chunk, const ::langgraph::StreamWriter& writer,
                                    std::string_view tool_name);

  // Step ids and the delegation tests behind their categories.
  std::string _generate_meaningful_step_id(A2AStreamEventType event_type);
  std::string _generate_meaningful_step_id(A2AStreamEventType event_type, const host::Json& tool_info);
  std::string _generate_tool_call_step_id(const host::Json& tool_info, std::int64_t counter) const;
  std::string _generate_tool_result_step_id(const host::Json& tool_info, std::int64_t counter) const;
  std::string _extract_tool_name_prefix(std::string_view tool_name) const;
  static bool _is_delegation_tool_name(std::string_view tool_name);
  static bool _is_delegation_tool(const langchain_core::BaseTool* tool_instance);
  // A tool given in its JSON form: an object whose "metadata" marks it.
  static bool _is_delegation_tool(const host::Json& tool_instance);
  bool _is_delegation_tool_from_info(const host::Json& tool_info) const;
  std::vector<bool> _get_delegation_info_from_tool_calls(const host::Json& tool_calls) const;

 protected:
  // Messages are read in their graph-state (JSON) form.
  std::string _get_tool_processing_content(const std::vector<std::string>& tool_names) const;
  std::pair<std::optional<A2AEvent>, bool> _parse_a2a_stream_message(const host::JsonObject& message);
  A2AEvent _create_tool_call_event(const host::JsonObject& message);
  A2AEvent _create_tool_result_event(const host::JsonObject& message);
  std::pair<A2AEvent, bool> _create_ai_message_event(const host::JsonObject& message);
  bool _is_final_response(const host::JsonObject& message) const;
  host::JsonObject _build_metadata_for_final_response(bool is_final_response);

  // Previous-step linkage through the per-thread maps.
  void _link_tool_call_to_previous_status(A2AEvent& event);
  void _register_tool_call_parent_steps(const A2AEvent& event, const host::JsonArray& tool_calls_details);
  std::optional<std::vector<std::string>> _get_sub_agent_previous_steps(const host::JsonObject& message) const;
  std::vector<std::string> _determine_previous_step_ids(const host::JsonObject& message,
                                                        const std::optional<std::vector<std::string>>& sub_prev);
  void _record_tool_completion(const host::JsonObject& message, const A2AEvent& event);
  std::optional<std::vector<std::string>> _get_previous_step_ids();
  static std::vector<std::string> _filter_step_ids_by_mode(const std::vector<std::string>& step_ids,
                                                           std::string_view operation_mode);
  // Lists of any entries; null (nothing) when both are null, or both non-null and neither a list.
  static std::optional<host::JsonArray> _merge_previous_step_ids(const host::Json& state_prev,
                                                                 const host::Json& event_prev);

  // One graph stream item to events.
  void _process_artifacts(const host::JsonObject& item, host::JsonArray& pending_artifacts,
                          std::unordered_set<std::string>& seen_artifact_hashes);
  StreamItemResult _process_a2a_stream_item(const host::JsonObject& item, host::JsonArray& pending_artifacts,
                                            std::unordered_set<std::string>& seen_artifact_hashes,
                                            std::size_t processed_message_count);
  void _enhance_event_with_context(A2AEvent& event_data, const host::JsonObject& stream_item,
                                   host::JsonArray& pending_artifacts, const host::Json& references, bool is_final);
  void _merge_event_metadata(A2AEvent& event_data, const host::JsonObject& stream_item);
  void _attach_pending_artifacts(A2AEvent& event_data, host::JsonArray& pending_artifacts);
  void _attach_references_to_final_event(A2AEvent& event_data, const host::Json& references);
  // A custom item's event is moved out of `item`.
  StreamItemResult _handle_stream_item(::langgraph::StreamPart& item, host::JsonArray& pending_artifacts,
                                       std::unordered_set<std::string>& seen_artifact_hashes,
                                       std::size_t processed_message_count);

  // The stream's set-up, driver steps and clean-up. The context is shared by the steps' streams.
  host::AsyncGenerator<host::JsonObject> _arun_a2a_stream(std::string query, RunKwargs kwargs);
  // Off the event loop where it calls the memory service; waits for the thread's turn.
  host::Task<std::shared_ptr<_StreamingContext>> _initialize_streaming_context(std::string query, RunKwargs kwargs);
  std::pair<std::optional<std::string>, std::optional<host::ContextToken>> _setup_thread_context(
      const langchain_core::RunnableConfig& config);
  void _cleanup_thread_context(const std::optional<std::string>& current_thread_id,
                               std::optional<host::ContextToken>& token);
  // At the stream's last record (a final response, the closing completion or the failure record):
  // drops the stream's entries of its thread and hands the thread's turn on (the clean-up at the stream's end then leaves that thread's entries be).
  void _pass_thread_turn_on(_StreamingContext& context);
  void _forget_thread_entries(const std::string& thread_id);
  A2AEvent _create_initial_status_event();
  // The status update "Agent thinking and activity finished".
  A2AEvent _create_thinking_finished_event();
  host::AsyncGenerator<host::JsonObject> _handle_streaming_process(std::shared_ptr<_StreamingContext> context);
  host::AsyncGenerator<host::JsonObject> _process_streaming_items(std::shared_ptr<_StreamingContext> context);
  // The bodies of the three streams above, run by whichever generator hands their records on, so
  // that the driver's records pass one generator and not four. The last two return true when the
  // consumer closed the stream at one of their records, once the inner streams are closed too:
  // the caller then returns instead of going on.
  host::Task<> _yield_a2a_records(host::Yield<host::JsonObject> yield, std::string query, RunKwargs kwargs);
  host::Task<bool> _yield_streaming_process(host::Yield<host::JsonObject> yield,
                                            std::shared_ptr<_StreamingContext> context);
  host::Task<bool> _yield_streaming_items(host::Yield<host::JsonObject> yield,
                                          std::shared_ptr<_StreamingContext> context);
  host::Task<> _capture_final_content_if_needed(_StreamingContext& context, const host::JsonObject& event);
  host::Task<> _persist_memory_if_needed(_StreamingContext& context);
  host::AsyncGenerator<host::JsonObject> _ensure_final_completion(std::shared_ptr<_StreamingContext> context);
  host::AsyncGenerator<host::JsonObject> _handle_streaming_error(std::shared_ptr<_StreamingContext> context,
                                                                 std::exception_ptr error);
  // Takes the pending artifacts.
  A2AEvent _create_completion_event(host::JsonArray& pending_artifacts, const host::JsonObject& final_state);

 private:
  A2AEvent build_a2a_event(A2AStreamEventType event_type, host::Json content, A2AEventParts parts);
  // ===== end of A2A stream =================================================================

 private:
  // The construction options the second phase still needs.
  struct PendingConstruction;
  std::unique_ptr<PendingConstruction> pending_construction_;

  // Makes the tool fields the graph runs start with.
  void publish_graph();
  mutable std::mutex published_graph_mutex_;
  AgentGraphPtr published_graph_;
  // Whether a run has taken published_graph_ (its tools are then recorded as serving).
  mutable bool published_graph_served_ = false;
};

using BaseLangGraphAgentPtr = std::shared_ptr<BaseLangGraphAgent>;

}  // namespace tavren_agents::agent
