// The common base of every concrete agent: construction from a model id, an LM invoker or a chat
// model (with credentials, retry settings and tools), the provider's name rules, the MCP server
// configuration with its one-time start on the first run (or before, when the application asks:
// _ensure_mcp_tools_initialized), discovery of and calls to remote A2A agents, and serving the
// agent over A2A.
//
//   BaseAgentOptions options;
//   options.name = "helper";
//   options.instruction = "You help.";
//   options.model = "openai/gpt-4o";          // or an LM invoker, or a chat model
//   auto agent = std::make_shared<MyAgent>(std::move(options));   // an agent derived from BaseAgent
//
// A graph agent (BaseLangGraphAgent and the agents derived from it, LangGraphReactAgent among them)
// is made with BaseLangGraphAgent::create<Agent>(options) instead: its constructor is protected,
// and create<> runs the second phase of its construction, which builds its graph.
//
// Agents live in std::shared_ptr (to_a2a hands the agent itself to its executor). Each agent
// works on its own copy of the configuration record it is given, so agents that share a record
// never see each other's tools.
//
// The MCP client an agent starts keeps its sessions on the process's MCP sessions loop, run by a
// thread of its own (see mcp/client/sessions_loop.hpp), from its first initialisation until
// cleanup() or the end of the agent: every run, on whatever loop or thread, calls across to it the
// same way, so no run's loop ending takes the sessions with it. Every run holds the sessions from
// its MCP set-up to its end; a start-up the application asks for takes no hold of them.
// When the last blocking run (run) of the agent ends, the sessions close once no run holds them
// and no call uses them (a later call opens them again), so that no server process runs on
// unattended after a program's blocking runs; a sub-agent's run inside a blocking run counts as
// one of the sub-agent's blocking runs until that run ends.
//
// Threads: an agent served over A2A runs for several requests at once on different loops (a
// server's io threads), so its runs (run, arun, arun_stream, arun_a2a_stream) and cleanup() may be
// called from several threads at once. What a run changes is guarded: the MCP start-up flag is
// atomic, the client and the blocking runs' count are swapped and read under a mutex (runs read the client
// through current_mcp_client(), never the field), and the start itself is serialised by
// _mcp_init_lock. Set-up (construction, set_mcp_config, add_mcp_server, register_a2a_agents and
// assigning the public fields) is done before the agent serves: those calls are not for several
// threads, and the configuration they leave (name, instruction, model, tools, tool_configs,
// mcp_config) is only read while the agent serves.
#pragma once

#include <atomic>
#include <concepts>
#include <exception>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host/generator.hpp"
#include "host/json.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "net/http_server.hpp"
#include "platform/a2a/agent_card.hpp"
#include "platform/a2a/request_handler.hpp"
#include "platform/a2a/task_store.hpp"
#include "platform/langchain_core/base_tool.hpp"
#include "platform/langchain_core/chat_model.hpp"
#include "platform/tavren_core/retry_config.hpp"
#include "platform/tavren_inference/lm_invoker.hpp"
#include "platform/tavren_inference/model_id.hpp"
#include "platform/tavren_tools/mcp_configuration.hpp"
#include "tavren_agents/agent/agent_interface.hpp"
#include "tavren_agents/agent/config.hpp"
#include "tavren_agents/utils/name_preprocessor/name_preprocessor.hpp"

namespace tavren_agents::mcp::client {
class BaseMCPClient;
}

namespace tavren_agents::agent {

class BaseAgent;
namespace detail {
host::Task<host::Json> blocking_run(BaseAgent& agent, host::Task<host::Json> run);
void join_blocking_run(BaseAgent& agent);
}  // namespace detail

// What an agent is given as its model: nothing, a model-id text or ModelId, an LM invoker, or a
// chat model. The slot is typed, so an object of any other kind cannot be given and there is no
// "other model" case to keep. After construction an agent's `model` holds only what it keeps as
// is (a chat model), or whatever a caller assigns later.
class AgentModel {
 public:
  using Value = std::variant<std::monostate, std::string, tavren_inference::ModelId, tavren_inference::LMInvokerPtr,
                             langchain_core::ChatModelPtr>;

  AgentModel() = default;
  AgentModel(std::nullptr_t) {}
  AgentModel(const char* model_id) : value(std::string(model_id)) {}
  AgentModel(std::string model_id) : value(std::move(model_id)) {}
  AgentModel(std::string_view model_id) : value(std::string(model_id)) {}
  AgentModel(tavren_inference::ModelId model_id) : value(std::move(model_id)) {}
  template <class T>
    requires std::derived_from<T, tavren_inference::BaseLMInvoker>
  AgentModel(std::shared_ptr<T> invoker) {
    if (invoker) value = tavren_inference::LMInvokerPtr(std::move(invoker));
  }
  template <class T>
    requires std::derived_from<T, langchain_core::BaseChatModel>
  AgentModel(std::shared_ptr<T> chat_model) {
    if (chat_model) value = langchain_core::ChatModelPtr(std::move(chat_model));
  }

  bool empty() const noexcept { return std::holds_alternative<std::monostate>(value); }
  explicit operator bool() const noexcept { return !empty(); }
  const std::string* text() const noexcept { return std::get_if<std::string>(&value); }
  const tavren_inference::ModelId* model_id() const noexcept { return std::get_if<tavren_inference::ModelId>(&value); }
  tavren_inference::LMInvokerPtr lm_invoker() const;
  langchain_core::ChatModelPtr chat_model() const;
  // The printed form used in log and error texts: the id text, or the object's class name.
  std::string describe() const;

  Value value;
};

// What an agent is given as its configuration: nothing, a record (any BaseAgentConfig), or a
// JSON map of AgentConfig fields. Any other JSON value is refused at construction.
class AgentConfigInput {
 public:
  using Value = std::variant<std::monostate, BaseAgentConfigPtr, host::Json>;

  AgentConfigInput() = default;
  AgentConfigInput(std::nullptr_t) {}
  template <class T>
    requires std::derived_from<T, BaseAgentConfig>
  AgentConfigInput(std::shared_ptr<T> record) {
    if (record) value = BaseAgentConfigPtr(std::move(record));
  }
  template <class T>
    requires std::derived_from<T, BaseAgentConfig>
  AgentConfigInput(T record) : value(BaseAgentConfigPtr(std::make_shared<T>(std::move(record)))) {}
  AgentConfigInput(host::JsonObject map) : value(host::Json(std::move(map))) {}
  AgentConfigInput(host::Json json) : value(std::move(json)) {}

  Value value;
};

// The keyword options of an agent's constructor. Derived agents extend it with their own.
struct BaseAgentOptions {
  std::string name;
  std::string instruction;
  std::optional<std::string> description;
  AgentModel model;
  std::vector<langchain_core::ToolPtr> tools;
  AgentConfigInput config;
  // Default tool configurations applied to all tool calls of this agent.
  host::JsonObject tool_configs;
  // Keywords no constructor consumed: accepted and dropped; "lm_invoker" among them is refused
  // with host::TypeError (the agent sets its invoker itself).
  host::JsonObject kwargs;
};

// A model id as the inference library takes it.
using ModelIdInput = std::variant<std::string, tavren_inference::ModelId>;

// The settings an LM invoker is built with, before they become the inference library's record.
// "output_analytics", "default_hyperparameters" and the record's extra fields are data in
// `values`; tools and retry settings are objects beside them.
struct LMInvokerConfigMap {
  std::optional<std::vector<langchain_core::ToolPtr>> tools;
  std::optional<tavren_core::RetryConfig> retry_config;
  host::JsonObject values;

  bool has(std::string_view key) const;
  tavren_inference::LMInvokerConfig to_lm_invoker_config() const;
};

struct LMInvokerParams {
  ModelIdInput model_id;
  host::Json credentials;  // null, a text or a map
  LMInvokerConfigMap config;
};

// The web application that to_a2a builds: an ordered route list that an net::HttpServer runs,
// and the number of io threads to run it with (net::ServerOptions::io_threads).
struct A2AWebApplication {
  std::vector<net::Route> routes;
  unsigned io_threads = 1;
};

// The keywords of to_a2a. A present slot is used as given.
struct ToA2AOptions {
  std::optional<std::shared_ptr<::a2a::TaskStore>> task_store;
  std::optional<std::shared_ptr<::a2a::RequestHandler>> request_handler;
  std::optional<std::vector<net::Route>> routes;
  // Threads the server answers on; unset: the machine's cores.
  std::optional<unsigned> io_threads;
  host::JsonObject kwargs;  // accepted and ignored
};

// Shared by reference; never copied per agent.
const tavren_core::RetryConfig& DEFAULT_RETRY_CONFIG();
const std::vector<std::string_view>& LM_EXCLUDE_FIELDS();
// Model-id prefix -> provider, tested in this order.
const std::vector<std::pair<std::string_view, std::string_view>>& CUSTOM_PROVIDERS();
inline constexpr std::string_view OUTPUT_ANALYTICS_KEY = "output_analytics";

class BaseAgent : public AgentInterface, public std::enable_shared_from_this<BaseAgent> {
 public:
  explicit BaseAgent(BaseAgentOptions options);
  ~BaseAgent() override;

  std::string_view class_name() const override { return "BaseAgent"; }

  // ---- model and provider
  // The LM invoker's provider, else the one detected from `model`, else "unknown".
  std::string model_provider() const;
  utils::name_preprocessor::NamePreprocessor get_name_preprocessor() const;
  static std::string _detect_provider_from_model(const AgentModel& model);
  static std::string _detect_provider_from_string(std::string_view model_str);
  static std::string _detect_provider_from_class(std::string_view class_name);

  // ---- configuration and LM-invoker set-up (they read no attribute of the agent)
  // The record the agent works on (always its own copy), or null. host::TypeError for a JSON
  // value that is neither null nor a map; host::ValidationError for a map AgentConfig refuses.
  static BaseAgentConfigPtr _process_config(const AgentConfigInput& config,
                                            const std::vector<langchain_core::ToolPtr>& tools);
  // (lm invoker, kept model); host::RuntimeError "Failed to build LM Invoker from model ..."
  static std::pair<tavren_inference::LMInvokerPtr, AgentModel> _process_model_parameter(
      std::string_view agent_name, const AgentModel& model, const std::vector<langchain_core::ToolPtr>& tools,
      const BaseAgentConfigPtr& config);
  static LMInvokerParams _setup_lm_invoker_param(const ModelIdInput& model,
                                                 const std::vector<langchain_core::ToolPtr>& tools,
                                                 const BaseAgentConfigPtr& config);
  static LMInvokerConfigMap _finalize_lm_invoker_config(const std::vector<langchain_core::ToolPtr>& tools,
                                                        const BaseAgentConfigPtr& config);
  static LMInvokerConfigMap _update_config_with_tools(const std::vector<langchain_core::ToolPtr>& tools,
                                                      const BaseAgentConfigPtr& config);
  static std::optional<tavren_core::RetryConfig> _extract_retry_config(const BaseAgentConfigPtr& config,
                                                                       bool use_default = true);

  // ---- credentials
  // (credential type, credentials); null credentials when the record has none.
  // A deprecation warning is attributed to `where`, the call that asked for the credentials.
  static std::pair<std::string_view, host::Json> _extract_credentials_from_config(
      const BaseAgentConfigPtr& config, std::source_location where = std::source_location::current());
  static std::pair<std::string_view, host::Json> _auto_detect_credential_type(const host::Json& credentials);
  static host::Json _get_credentials(const ModelIdInput& model, const BaseAgentConfigPtr& config);

  // ---- MCP configuration
  // A copy of the configured servers in insertion order. Settings are JSON values, not shared
  // objects: the agent keeps its own copy of each server's settings, and a change a caller makes
  // to its map afterwards does not reach the agent.
  host::JsonObject mcp_config() const override;
  // host::ValueError "mcp_config must be a dict[str, dict[str, Any]]" unless `value` is a map.
  void set_mcp_config(const host::Json& value);
  // The configured servers as the MCP client takes them.
  tavren_tools::MCPServerMap mcp_servers() const;
  void add_mcp_server(const host::Json& mcp_config) override;

  // ---- remote agents
  // Blocking; the cards in the order of the discovery URLs (failing URLs are logged and skipped).
  static std::vector<::a2a::AgentCard> discover_agents(const std::optional<A2AClientConfig>& a2a_config,
                                                     const host::JsonObject& kwargs = {});
  static std::string format_agent_description(const ::a2a::AgentCard& agent_card);
  // Blocking; the connector's result map. A host::RuntimeError becomes "Agent '<name>': Error in
  // sync 'send_to_agent'. Original error: ...".
  host::JsonObject send_to_agent(const ::a2a::AgentCard& agent_card, const host::Json& message,
                                 const host::JsonObject& kwargs = {});
  host::Task<host::JsonObject> asend_to_agent(::a2a::AgentCard agent_card, host::Json message, host::JsonObject kwargs);
  host::AsyncGenerator<host::JsonObject> astream_to_agent(::a2a::AgentCard agent_card, host::Json message,
                                                          host::JsonObject kwargs);

  // ---- serving over A2A
  // The A2A routes for `agent_card` served by the executor AGENT_EXECUTOR_MAPPING names for this
  // agent's class (host::KeyError with the class name when there is none), then options.routes.
  A2AWebApplication to_a2a(::a2a::AgentCard agent_card, ToA2AOptions options = {});
  // The names of the tools the run of `thread_id` is calling now, in the order the calls began:
  // what a server's stop names for a run that holds it up. Empty while the run calls none, and
  // for a kind of agent that does not keep them. Any thread may call it, while runs go on.
  virtual std::vector<std::string> running_tool_calls(std::string_view thread_id) const;

  // The stream of stream-event records that A2A executors read. Every kind of agent that is
  // served over A2A provides it; the base raises host::NotImplementedError when it runs.
  // Keywords: "configurable" (the thread id under the agent's thread-id key) and "metadata".
  virtual host::AsyncGenerator<host::JsonObject> arun_a2a_stream(std::string query, host::JsonObject kwargs);

  // Closes the agent's MCP client and returns once its sessions are closed; a failure is logged as a
  // warning.
  virtual host::Task<void> cleanup();
  // How a clean-up of the MCP client went: null when it went cleanly, else its error.
  using McpCleanupReport = std::function<void(const std::exception_ptr& failure)>;

  // The MCP client as it is now, read under the lock that guards its swaps: what code that may run
  // beside the agent's runs reads instead of the field.
  std::shared_ptr<mcp::client::BaseMCPClient> current_mcp_client() const;

  // Starts the agent's MCP tools now, as its first run would, for an application that needs them
  // before the runs (to mark those whose outputs are stored, say): once, until the servers change;
  // the runs after it find them started. `co_await` it in a coroutine, or hand it to
  // host::run_blocking from a thread without a loop. The task holds the agent to its end, as a run
  // does. The sessions it opens are no run's: they live on the sessions loop, stay open when it
  // returns, and close at cleanup(), the end of the agent's last blocking run (the next call opens
  // them again), or the agent's end. After cleanup() it returns at once: the tools stay made, and
  // their sessions open again at their next call. Raises what the start-up raises ("Agent
  // '<name>': MCP tool initialization failed: ..."); such a start-up made no tools, so the first
  // run starts them anew, unmarked: start and mark them again before the runs.
  host::Task<void> _ensure_mcp_tools_initialized();

  // ---- attributes (see AgentInterface for the others)
  AgentModel model;
  std::vector<langchain_core::ToolPtr> tools;
  host::JsonObject tool_configs;
  // Written under the agent's MCP lock; read it through current_mcp_client() while the agent serves.
  std::shared_ptr<mcp::client::BaseMCPClient> mcp_client;
  utils::name_preprocessor::NamePreprocessor name_preprocessor;

 protected:
  // ---- MCP hooks and start-up
  // Builds the client from mcp_config() and hands it to _set_mcp_client_safely; nothing here.
  virtual void _initialize_mcp_client() {}
  // Connects mcp_client and adds its tools; nothing here.
  virtual host::Task<void> _register_mcp_tools();
  // Stores `new_client`; a replaced client's sessions close, for good, once no run holds them and
  // no call uses them (errors logged).
  void _set_mcp_client_safely(std::shared_ptr<mcp::client::BaseMCPClient> new_client);
  // _initialize_mcp_client; should it fail, the agent is left without a client (and raises).
  void rebuild_mcp_client();
  // Closes the current MCP client, from any loop, and hands the outcome to `report` once its
  // sessions are closed (a clean-up that could only leave its request with an initialisation under
  // way is reported as a failure).
  host::Task<void> close_mcp_client(McpCleanupReport report);
  // A run's hold on the agent's MCP sessions (null without a client): the run keeps it to its end.
  using McpRunUse = std::shared_ptr<void>;
  // Called at the start of every run: the start-up of _ensure_mcp_tools_initialized, handing back
  // the run's hold on the sessions.
  host::Task<McpRunUse> _ensure_mcp_tools_for_run();
  host::Task<void> _handle_mcp_client_initialization();
  // Registers the tools of the current client and sets the start-up flag.
  host::Task<void> _perform_mcp_tool_registration();

  host::JsonObject _mcp_config;
  std::atomic<bool> _mcp_tools_initialized{false};
  host::AsyncLock _mcp_init_lock;

 private:
  // The configuration and the model, processed before the contract's constructor runs.
  struct Prepared;
  static Prepared prepare(BaseAgentOptions&& options);
  explicit BaseAgent(Prepared&& prepared);

  // Guards mcp_client where it is swapped and where runs read it, and the blocking runs' count.
  mutable std::mutex mcp_state_mutex_;

  friend host::Task<host::Json> detail::blocking_run(BaseAgent& agent, host::Task<host::Json> run);
  friend void detail::join_blocking_run(BaseAgent& agent);
  // The current client's hold for a run (null without a client), counted in the blocking run the
  // run is part of.
  McpRunUse hold_mcp_sessions_for_run();
  // Registers the MCP tools once, under _mcp_init_lock; with `for_run`, hands back the run's hold,
  // taken before the registration (what it opens is the run's too), else null.
  host::Task<McpRunUse> start_mcp_tools_once(bool for_run);
  // Counts a blocking run in and out; the last one out closes the MCP sessions once no run holds
  // them and no call uses them.
  void begin_blocking_run();
  host::Task<void> end_blocking_run();
  std::size_t blocking_runs_ = 0;
  // The agent's end: its client's sessions are closed (on the sessions loop, which holds the client
  // until then; awaited from a thread that runs no loop).
  void close_mcp_client_at_end() noexcept;
};

using BaseAgentPtr = std::shared_ptr<BaseAgent>;

}  // namespace tavren_agents::agent
