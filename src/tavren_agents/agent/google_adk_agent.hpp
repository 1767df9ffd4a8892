// The agent that runs on the ADK: one LLM agent assembled from the agent's tools (ADK tools and
// plain functions), its sub-agents, the tools of its MCP servers and remote A2A agents offered as
// tools, driven through an ADK runner over the agent's own in-memory session service.
//
//   GoogleADKAgentOptions options;
//   options.name = "calculator";
//   options.instruction = "You add numbers.";
//   options.model = "gemini-2.0-flash";           // an ADK model name (see google_adk/llm.hpp)
//   options.tools = {sum_numbers};                // a google_adk::Function or an ADK tool
//   auto agent = std::make_shared<GoogleADKAgent>(std::move(options));
//   host::Json result = agent->run("What is 2 + 3?");   // {"output", "tool_calls", "session_id"}
//
// Runs never raise for a failed run: arun answers a failure record, arun_stream ends with an
// error text, arun_a2a_stream with a "failed" status chunk. Only the blocking run raises, when it
// cannot drive the run at all. Every run creates its ADK session in the agent's session service
// (a given session id continues that session's conversation).
//
// The A2A stream yields status chunks {"status", "content"}: "working" (tool names or an
// intermediate text), "completed", "auth_required" (content {"message", "auth_url"}), "failed"
// and "canceled".
//
// Threads (see also base_agent.hpp): runs may go on several threads at once, and the first run's
// MCP start rebuilds the ADK agent while others begin. The ADK agent is published whole: runs take
// it through current_adk_agent() (a run's runner keeps the one it started with), and its tools
// are never renamed once they were valid. adk_tools and the MCP tools registered last are the
// builder's: set-up calls and the MCP start (under _mcp_init_lock) change them, one at a time, and
// publish a new adk_tools under the lock of the ADK agent's swaps; another agent that takes them
// (a coordinator assembling this one as its sub-agent) reads them through current_adk_tools(). The
// session service guards itself.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host/generator.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/a2a/agent_card.hpp"
#include "platform/google_adk/events.hpp"
#include "platform/google_adk/function_tool.hpp"
#include "platform/google_adk/genai_types.hpp"
#include "platform/google_adk/invocation_context.hpp"
#include "platform/google_adk/langchain_tool.hpp"
#include "platform/google_adk/llm_agent.hpp"
#include "platform/google_adk/runner.hpp"
#include "platform/google_adk/sessions.hpp"
#include "platform/langchain_core/base_tool.hpp"
#include "tavren_agents/agent/base_agent.hpp"

namespace tavren_agents::agent {

// The sampling temperature of every ADK LLM agent built here.
inline constexpr double MODEL_TEMPERATURE = 0.2;
// Where a user is sent to authorise the agent when a credential request names no page itself.
inline constexpr std::string_view DEFAULT_AUTH_URL = "https://example.com/auth";

using GoogleADKBaseTool = ::google_adk::BaseTool;

// The argument record of an A2ATool: {"query": text}, required.
struct A2AToolInput {
  std::string query;

  // host::ValidationError unless `value` is a map with a text "query".
  static A2AToolInput from_json(const host::Json& value);
  host::JsonObject to_json() const;
  // The JSON Schema of the record, as a tool's args_schema.
  static host::JsonObject json_schema();
};

// A LangChain tool that sends the model's query to one remote A2A agent and answers with the
// connector's result map unchanged (its error map for a failed exchange). Every call starts a new
// exchange. The blocking run waits for the connector; the asynchronous run awaits it on the
// caller's loop.
class A2ATool : public langchain_core::BaseTool {
 public:
  explicit A2ATool(::a2a::AgentCard agent_card);

  std::string_view class_name() const noexcept override { return "A2ATool"; }

  // The agent card to communicate with.
  ::a2a::AgentCard agent_card;

 protected:
  langchain_core::ToolOutput _run(host::JsonObject args, const langchain_core::ToolRunContext& context) override;
  host::Task<langchain_core::ToolOutput> _arun(host::JsonObject args, langchain_core::ToolRunContext context) override;
};

// The ADK tool for one remote agent: an A2ATool named after the card, described by the card and
// its skills, wrapped as an ADK LangchainTool.
std::shared_ptr<::google_adk::LangchainTool> create_a2a_tool(const ::a2a::AgentCard& agent_card);

// A tool given to the agent: an ADK tool, a plain function (wrapped as an ADK FunctionTool after
// its name is made valid), or any other value, which the constructor refuses with
// "Unsupported tool type: <type>".
class ADKToolInput {
 public:
  using Value = std::variant<::google_adk::ToolPtr, std::shared_ptr<::google_adk::Function>, host::Json>;

  template <class T>
    requires std::derived_from<T, ::google_adk::BaseTool>
  ADKToolInput(std::shared_ptr<T> tool) : value(::google_adk::ToolPtr(std::move(tool))) {}
  ADKToolInput(std::shared_ptr<::google_adk::Function> function) : value(std::move(function)) {}
  ADKToolInput(::google_adk::Function function)
      : value(std::make_shared<::google_adk::Function>(std::move(function))) {}
  ADKToolInput(host::Json other) : value(std::move(other)) {}

  Value value;
};

class GoogleADKAgent;
using GoogleADKAgentPtr = std::shared_ptr<GoogleADKAgent>;

struct GoogleADKAgentOptions {
  std::string name;
  std::string instruction;
  // The ADK model name, handed to the ADK agent unchanged.
  std::string model;
  std::vector<ADKToolInput> tools;
  std::optional<std::string> description;
  // Clamped to 1..10; kept as a setting.
  int max_iterations = 3;
  // Rebuilt as ADK sub-agents from their name, instruction, model and ADK tools.
  std::vector<GoogleADKAgentPtr> agents;
  // Passed to the base agent.
  AgentConfigInput config;
  host::JsonObject tool_configs;
  host::JsonObject kwargs;
};

class GoogleADKAgent : public BaseAgent {
 public:
  // host::ValueError "Unsupported tool type: <type>" or "Failed to initialize ADK agent: ...".
  explicit GoogleADKAgent(GoogleADKAgentOptions options);
  ~GoogleADKAgent() override;

  std::string_view class_name() const override { return "GoogleADKAgent"; }

  // ---- runs. Keywords: "session_id", "user_id", "app_name"; the A2A stream takes its session id
  // from "configurable"."thread_id" instead.
  // {"output", "tool_calls", "session_id"}, or {"output", "error", "session_id"} for a failed run.
  // host::RuntimeError "Agent '<name>': Error in synchronous 'run'. Original: ..." when the run
  // cannot be driven.
  host::Json run(std::string query, host::JsonObject kwargs = {}) override;
  host::Task<host::Json> arun(std::string query, host::JsonObject kwargs = {}) override;
  // Text pieces, then possibly one error text.
  host::AsyncGenerator<host::Json> arun_stream(std::string query, host::JsonObject kwargs = {}) override;
  // Status chunks.
  host::AsyncGenerator<host::JsonObject> arun_a2a_stream(std::string query, host::JsonObject kwargs = {}) override;

  // ---- tools and assembly
  // Each card becomes one ADK tool (named by the tool-name rules) appended to adk_tools; the ADK
  // agent is rebuilt.
  void register_a2a_agents(std::vector<::a2a::AgentCard> agent_cards) override;
  ::google_adk::ToolPtr _process_tool(const ADKToolInput& tool);
  // The ADK tools of adk_tools with their names passed through the tool-name rules, in order.
  std::vector<::google_adk::ToolPtr> _setup_tools();
  // (Re)builds adk_native_agent; host::ValueError "Failed to initialize ADK agent: ..." leaves the
  // previous one in place.
  void _load_agent();
  // The ADK agent runs start with now (null before the first build), read under the lock that
  // guards its swaps.
  std::shared_ptr<::google_adk::LlmAgent> current_adk_agent() const;
  // A copy of adk_tools, read under the same lock: what another agent's assembly takes of this one.
  std::vector<::google_adk::ToolPtr> current_adk_tools() const;

  // ---- MCP
  void _initialize_mcp_client() override;
  host::Task<void> _register_mcp_tools() override;
  host::Task<void> cleanup() override;

  // ---- run environment
  struct RunEnvironment {
    std::shared_ptr<::google_adk::Runner> runner;
    std::string session_id;
    std::string user_id;
    ::google_adk::genai::Content user_message;
    // The run's hold on the MCP sessions, for as long as the run keeps its environment.
    McpRunUse mcp_use;
  };
  // Registers the MCP tools (first run), settles the ids (defaults: a new UUID, "default_user",
  // "tavren_agents_app"), creates the session and builds the runner over the current ADK agent.
  // host::ValueError "ADK Native agent not initialized." without an ADK agent.
  host::Task<RunEnvironment> _prepare_run_environment(std::string query,
                                                      std::optional<std::string> session_id_override,
                                                      std::optional<std::string> user_id_override,
                                                      std::optional<std::string> app_name_override,
                                                      std::string log_prefix);
  host::Task<::google_adk::InvocationContextPtr> _create_invocation_context(std::string query,
                                                                           std::string session_id);

  // ---- event extraction
  // The stripped text parts joined by one space.
  static std::string _extract_text_from_event(const ::google_adk::Event& event);
  // [{"name", "args"}, ...] in part order.
  static host::JsonArray _extract_tool_calls_from_event(const ::google_adk::Event& event);
  // [{"name", "response"}, ...] in part order.
  static host::JsonArray _extract_tool_responses_from_event(const ::google_adk::Event& event);

  // ---- runs, their steps
  host::Task<host::JsonObject> _arun(std::string query, host::JsonObject kwargs);
  // The stripped text of each non-call part of each event.
  static host::AsyncGenerator<std::string> _process_adk_events(
      host::AsyncGenerator<::google_adk::Event> adk_event_iterator);

  // ---- A2A stream classification: (chunk or none, final)
  std::pair<std::optional<host::JsonObject>, bool> _process_adk_event(const ::google_adk::Event& event,
                                                                      std::vector<std::string>& pending_text);
  host::JsonObject _handle_tool_calls_event(const ::google_adk::Event& event,
                                            std::optional<host::JsonArray> tool_calls = std::nullopt);
  host::JsonObject _handle_final_response_event(const ::google_adk::Event& event);
  std::optional<host::JsonObject> _handle_text_content_event(const ::google_adk::Event& event,
                                                             std::vector<std::string>& pending_text);

  // ---- authentication requests
  bool _check_event_requires_auth(const ::google_adk::Event& event) const;
  // Never null: DEFAULT_AUTH_URL when the event names no page.
  host::Json _extract_auth_url_from_event(const ::google_adk::Event& event) const;
  // The URL, or null.
  static host::Json _get_auth_uri_from_config(const host::Json& auth_config);
  static host::Json _get_oauth_uri_from_credential(const host::Json& credential);
  // {"status": "auth_required", "content": {"message", "auth_url"}}
  host::JsonObject _handle_auth_event(const ::google_adk::Event& event) const;

  // ---- attributes
  // The model name (also held in `model`).
  const std::string& model_name() const noexcept { return model_name_; }
  int max_iterations = 3;
  // The agent's ADK tools: the given tools as ADK tools, then the MCP and A2A tools in the order
  // they were registered. A list of its own, as ADK tools are not the LangChain tools of the base's
  // `tools`, which stays empty.
  std::vector<::google_adk::ToolPtr> adk_tools;
  std::vector<GoogleADKAgentPtr> agents;
  // The sessions runs create (a served task's, one a caller goes on with under its id) hold their
  // whole event history: the service keeps those of at most kSessionBound session ids (10,000),
  // and past that the session used least recently goes.
  static constexpr std::size_t kSessionBound = 10'000;
  std::shared_ptr<::google_adk::InMemorySessionService> session_service;
  // Deletes the session of this id held under the default user and application (the one an A2A
  // stream without a user or app name of its own runs in), once no message will go on with it.
  void release_session(const std::string& session_id);
  // Swapped by _load_agent under a lock; read it through current_adk_agent() while the agent serves.
  std::shared_ptr<::google_adk::LlmAgent> adk_native_agent;

 private:
  std::string model_name_;
  // The MCP tools the last registration added to adk_tools.
  std::vector<::google_adk::ToolPtr> registered_mcp_tools_;
  // Replaces adk_tools under the lock that current_adk_tools() reads it under.
  void publish_adk_tools(std::vector<::google_adk::ToolPtr> tools);
  mutable std::mutex adk_agent_mutex_;
};

}  // namespace tavren_agents::agent
