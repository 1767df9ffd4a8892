// The agent that runs one flow on a Langflow server instead of driving a model of its own.
//
//   LangflowAgentOptions options;
//   options.name = "helper";
//   options.flow_id = "my-flow";
//   options.base_url = "http://127.0.0.1:7860";    // else the client's default server
//   auto agent = std::make_shared<LangflowAgent>(std::move(options));   // key: LANGFLOW_API_KEY
//   host::Json reply = agent->run("hello", {});    // the flow's reply text
//
// The session of a run is the "thread_id" of the "configurable" keyword when it is non-empty
// (the A2A executor passes the A2A task id there), else a new UUID per call. The agent keeps no
// session table. Every call opens a connection of its own and closes it at its end, a blocking
// run() as well (it runs on a loop of its own, host::run_blocking).
//
// Runs raise host::RuntimeError "Agent '<name>': Execution failed: ..." with the failure as
// cause; streams never raise (their last item reports the failure); a cancellation always passes
// through unchanged. Streams keep the agent alive while they run when it is held by a
// std::shared_ptr.
//
// Threads (see also base_agent.hpp): runs may go on several threads at once. They change nothing
// of the agent: each request opens its own HTTP client, the API client's thread-to-session map is
// not used by runs (it is not for several threads).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/generator.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/a2a/agent_card.hpp"
#include "tavren_agents/agent/base_agent.hpp"
#include "tavren_agents/agent/config.hpp"
#include "tavren_agents/clients/langflow/client.hpp"
#include "tavren_agents/types/a2a_events.hpp"

namespace tavren_agents::agent {

struct LangflowAgentOptions {
  std::string name;
  // Required; unset is refused when a new configuration record has to be built from it.
  std::optional<std::string> flow_id;
  std::optional<std::string> description;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  // Nothing; a LangflowAgentConfig (kept and updated in place: the agent shares the caller's
  // record); a JSON map of LangflowAgentConfig fields (copied). Anything else is disregarded.
  AgentConfigInput config;
  // Default tool configurations (kept for the base agent; a flow has no tools of ours).
  host::JsonObject tool_configs;
  // Further keywords: accepted and dropped. "instruction", "model", "tools" and "lm_invoker"
  // collide with what the agent sets itself and are refused with host::TypeError.
  host::JsonObject kwargs;
};

class LangflowAgent : public BaseAgent {
 public:
  // Fails with the record's host::ValidationError (no flow id for a new record), host::TypeError
  // (a colliding keyword), or the client's host::ValueError when no API key is found.
  explicit LangflowAgent(LangflowAgentOptions options);

  std::string_view class_name() const override { return "LangflowAgent"; }

  // The record the agent runs with: the caller's own LangflowAgentConfig when one was given (the
  // non-empty arguments written into it), else a new one.
  static std::shared_ptr<LangflowAgentConfig> _create_or_update_config(const std::optional<std::string>& flow_id,
                                                                       const std::optional<std::string>& base_url,
                                                                       const std::optional<std::string>& api_key,
                                                                       const AgentConfigInput& config);
  // The non-empty "thread_id" of kwargs["configurable"] as given (not converted to text), else a
  // new UUID. host::TypeError when "configurable" is present but not a map.
  host::Json _get_or_create_session(const host::JsonObject& kwargs) const;

  // ---- runs: the flow's reply text (outputs[0].outputs[0].results.message.text)
  // host::RuntimeError when called on a thread that runs an event loop (use arun there).
  host::Json run(std::string query, host::JsonObject kwargs) override;
  host::Task<host::Json> arun(std::string query, host::JsonObject kwargs) override;

  // ---- streams
  // The non-empty content of every parsed stream event, as text; on failure one last
  // {"error": "Streaming failed: ..."}.
  host::AsyncGenerator<host::Json> arun_stream(std::string query, host::JsonObject kwargs) override;
  // A2AEvent records: the initial status, a status per event that is neither a message nor the
  // end, then the final response (the last non-empty message) or one error record.
  host::AsyncGenerator<host::JsonObject> arun_a2a_stream(std::string query, host::JsonObject kwargs) override;

  // ---- record builders of the A2A stream
  types::A2AEvent _create_initial_status_event(const host::Json& session_id) const;
  types::A2AEvent _create_final_response_event(std::string content, const host::Json& session_id) const;
  // The session id for an error record, or null when even that cannot be worked out (logged).
  host::Json _get_error_session_id(const host::JsonObject& kwargs) const;
  types::A2AEvent _create_error_event(std::string_view error_message, const host::Json& session_id) const;
  // Nine keys: event_type, content, metadata, tool_info, is_final, artifacts, references,
  // step_usage, total_usage. Without metadata a new map is made (agent_name, a fresh
  // "langflow_<8 hex>" step id, no previous steps); a non-empty session id is added to it.
  types::A2AEvent _create_a2a_event(types::A2AStreamEventType event_type, std::string content, bool is_final = false,
                                    std::optional<host::JsonObject> metadata = std::nullopt,
                                    const host::Json& session_id = nullptr) const;

  // ---- refused: a flow takes neither remote agents nor MCP servers (host::NotImplementedError)
  void register_a2a_agents(std::vector<::a2a::AgentCard> agents) override;
  void add_mcp_server(const host::Json& mcp_config) override;

  // Whether the Langflow server reports itself healthy; false on any failure.
  host::Task<bool> health_check();

  // ---- attributes
  std::shared_ptr<LangflowAgentConfig> langflow_config;
  // The flow id exactly as given to the constructor.
  std::optional<std::string> flow_id;
  std::shared_ptr<clients::langflow::LangflowApiClient> api_client;

 private:
  struct Prepared;
  explicit LangflowAgent(Prepared prepared);
  static Prepared prepare(LangflowAgentOptions&& options);
  // Keeps the agent alive for a stream's lifetime when it is owned by a std::shared_ptr.
  std::shared_ptr<const LangflowAgent> keep_alive() const;
};

using LangflowAgentPtr = std::shared_ptr<LangflowAgent>;

}  // namespace tavren_agents::agent
