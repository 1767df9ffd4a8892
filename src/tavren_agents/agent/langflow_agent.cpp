// Construction, sessions, runs, the health check and the refused operations of the Langflow agent.
#include "tavren_agents/agent/langflow_agent.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "tavren_agents/agent/base_agent_internal.hpp"
#include "tavren_agents/agent/langflow_agent_internal.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::agent {

namespace langflow_detail {

// The reference is a function-local static, so the logger is looked up once, on the first call,
// and not during static initialization of the program.
host::Logger& langflow_logger() {
  static host::Logger& instance = utils::LoggerManager::instance().get_logger("tavren_agents.agent.langflow_agent");
  return instance;
}

// A string is used as it stands, because only other JSON kinds need converting; a numeric
// thread_id therefore still gives arun a text session.
std::string session_text(const host::Json& session_id) {
  if (const auto* text = session_id.if_string()) return std::string(*text);
  return host::py_str(session_id);
}

std::string printed(const std::optional<std::string>& value) { return value ? *value : std::string("None"); }

}  // namespace langflow_detail

using langflow_detail::langflow_logger;
using langflow_detail::printed;

namespace {

bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

// A record built from the three values alone; its validation refuses an unset flow id.
std::shared_ptr<LangflowAgentConfig> new_record(const std::optional<std::string>& flow_id,
                                                const std::optional<std::string>& base_url,
                                                const std::optional<std::string>& api_key) {
  // An unset flow_id leaves its key out, while an unset base_url or api_key is written as an
  // explicit null.
  host::JsonObject fields;
  if (flow_id) fields["flow_id"] = *flow_id;
  fields["base_url"] = base_url ? host::Json(*base_url) : host::Json(nullptr);
  fields["api_key"] = api_key ? host::Json(*api_key) : host::Json(nullptr);
  return std::make_shared<LangflowAgentConfig>(LangflowAgentConfig::from_json(fields));
}

// The reply text of a run answer: outputs[0].outputs[0].results.message.text, read strictly.
const host::Json& member(const host::Json& value, std::string_view key) {
  // The returned reference points into value, so the caller must keep the document alive while
  // using it. A wrong kind and a missing key raise different errors.
  if (!value.is_object())
    throw host::TypeError(fmt::format("expected a map holding '{}', got {}", key, json_type_repr(value)));
  const host::Json* found = value.get_object().if_contains(key);
  if (!found) throw host::KeyError(fmt::format("'{}'", key));
  return *found;
}

// An empty list is refused here, since calling front() on it would be undefined.
const host::Json& first_element(const host::Json& value) {
  if (!value.is_array()) throw host::TypeError(fmt::format("expected a list, got {}", json_type_repr(value)));
  if (value.get_array().empty()) throw host::IndexError("list index out of range");
  return value.get_array().front();
}

// For {"outputs": [{"outputs": [{"results": {"message": {"text": "5"}}}]}]} this gives "5". The
// result is returned by value because the references walked here die with the answer in arun. The
// kind of text is not checked, so a null or a number comes back unchanged.
host::Json reply_text(const host::Json& answer) {
  const host::Json& output = first_element(member(answer, "outputs"));
  const host::Json& inner = first_element(member(output, "outputs"));
  return member(member(member(inner, "results"), "message"), "text");
}

}  // namespace

// ---- construction

struct LangflowAgent::Prepared {
  // Holds what the base and the agent's own members both need, so the record is built once, before
  // BaseAgent is constructed.
  BaseAgentOptions base;
  std::shared_ptr<LangflowAgentConfig> record;
  std::optional<std::string> flow_id;
};

// The order matters: the record is built from options.flow_id before that is moved out, and kwargs
// are checked before they are handed to the base.
LangflowAgent::Prepared LangflowAgent::prepare(LangflowAgentOptions&& options) {
  Prepared prepared;
  prepared.record = _create_or_update_config(options.flow_id, options.base_url, options.api_key, options.config);
  // The agent sets these itself; a caller's value would be a second one.
  for (std::string_view key : {"instruction", "model", "tools", "lm_invoker"}) {
    // Presence alone is refused, so even a null value under one of these keys throws.
    if (options.kwargs.contains(key))
      throw host::TypeError(fmt::format("LangflowAgent got multiple values for keyword argument '{}'", key));
  }
  prepared.flow_id = std::move(options.flow_id);
  prepared.base.name = std::move(options.name);
  prepared.base.instruction = "";
  prepared.base.description = std::move(options.description);
  // The pointer is copied, not moved, because the constructor still takes the same record for
  // langflow_config.
  prepared.base.config.value.emplace<BaseAgentConfigPtr>(prepared.record);
  prepared.base.tool_configs = std::move(options.tool_configs);
  prepared.base.kwargs = std::move(options.kwargs);
  return prepared;
}

LangflowAgent::LangflowAgent(LangflowAgentOptions options) : LangflowAgent(prepare(std::move(options))) {}

// Each initializer moves a different member of prepared, so moving base first leaves record and
// flow_id intact.
LangflowAgent::LangflowAgent(Prepared prepared)
    : BaseAgent(std::move(prepared.base)),
      langflow_config(std::move(prepared.record)),
      flow_id(std::move(prepared.flow_id)) {
  // The base works on a copy of every record; this agent shares the caller's, as its own
  // configuration and as langflow_config alike.
  config = langflow_config;
  // The client is set up from the merged record, not the arguments, so a base_url given only in
  // the caller's config still reaches it.
  clients::langflow::LangflowApiClientOptions client_options;
  client_options.flow_id = langflow_config->flow_id;
  client_options.base_url = langflow_config->base_url;
  client_options.api_key = langflow_config->api_key;
  api_client = std::make_shared<clients::langflow::LangflowApiClient>(std::move(client_options));
  langflow_logger().info("Initialized LangflowAgent '{}' for flow {}", name, printed(flow_id));
}

// Merges the arguments with one of three kinds of config: a typed record is updated in place, a
// JSON map is copied and overlaid, and anything else is ignored in favour of the arguments.
std::shared_ptr<LangflowAgentConfig> LangflowAgent::_create_or_update_config(
    const std::optional<std::string>& flow_id, const std::optional<std::string>& base_url,
    const std::optional<std::string>& api_key, const AgentConfigInput& config) {
  if (const auto* record = std::get_if<BaseAgentConfigPtr>(&config.value)) {
    auto langflow = std::dynamic_pointer_cast<LangflowAgentConfig>(*record);
    // A null pointer or a record of another type ends here too, and none of its values are carried
    // over.
    if (!langflow) return new_record(flow_id, base_url, api_key);
    // This writes to the caller's own record, so other holders of it see the change. Unset and
    // empty arguments leave its values alone.
    if (non_empty(flow_id)) langflow->flow_id = *flow_id;
    if (non_empty(base_url)) langflow->base_url = *base_url;
    if (non_empty(api_key)) langflow->api_key = *api_key;
    return langflow;
  }
  if (const auto* json = std::get_if<host::Json>(&config.value); json && json->is_object()) {
    // Works on a copy, so the caller's map stays as it was. With {"flow_id": "a", "base_url":
    // "u"}, flow_id "b" and an empty base_url, the result has flow_id "b" and base_url "u". An
    // empty flow_id, unlike the other two, does replace the map's value.
    host::JsonObject copy = json->get_object();
    // The argument always names the flow, even when it is unset (the record then refuses it).
    if (flow_id) {
      copy["flow_id"] = *flow_id;
    } else {
      copy.erase("flow_id");
    }
    if (non_empty(base_url)) copy["base_url"] = *base_url;
    if (non_empty(api_key)) copy["api_key"] = *api_key;
    return std::make_shared<LangflowAgentConfig>(LangflowAgentConfig::from_json(copy));
  }
  return new_record(flow_id, base_url, api_key);
}

host::Json LangflowAgent::_get_or_create_session(const host::JsonObject& kwargs) const {
  // Static so that configurable can point at it safely when the caller passes no such key.
  static const host::JsonObject no_configurable;
  const host::JsonObject* configurable = &no_configurable;
  if (const host::Json* given = kwargs.if_contains("configurable")) {
    if (!given->is_object())
      throw host::TypeError(fmt::format("'configurable' must be a map, got {}", json_type_repr(*given)));
    configurable = &given->get_object();
  }
  const host::Json* thread_id = configurable->if_contains("thread_id");
  // A falsy thread_id, such as an empty string, counts as absent. Each such call gets a fresh id,
  // so successive runs share a session only when the caller passes a thread_id.
  if (thread_id && host::truthy(*thread_id)) {
    langflow_logger().debug("Using thread_id as session_id: {}", langflow_detail::session_text(*thread_id));
    return *thread_id;
  }
  std::string session_id = host::uuid4();
  langflow_logger().debug("Generated new session_id: {}", session_id);
  return host::Json(session_id);
}

std::shared_ptr<const LangflowAgent> LangflowAgent::keep_alive() const {
  // Locking the weak pointer gives null for an agent without a shared owner, where
  // shared_from_this would throw.
  if (auto owner = weak_from_this().lock()) return std::static_pointer_cast<const LangflowAgent>(owner);
  return nullptr;
}

// ---- runs

host::Json LangflowAgent::run(std::string query, host::JsonObject kwargs) {
  // Checked outside the try block, so this error keeps its own message instead of being wrapped by
  // the handler below.
  if (host::in_running_loop()) {
    langflow_logger().warning("Agent '{}': Cannot use sync 'run' from within async context. Use 'arun' instead.", name);
    throw host::RuntimeError(fmt::format("Agent '{}': sync 'run' cannot be called from within an async context", name));
  }
  try {
    return host::run_blocking(arun(std::move(query), std::move(kwargs)));
  } catch (const host::RuntimeError& e) {
    // Failures inside arun already arrive as RuntimeError, so their text is nested: the "Execution
    // failed" message follows "Original:".
    throw host::RuntimeError(fmt::format("Agent '{}': Error in sync 'run'. Original: {}", name, e.what()),
                             std::current_exception());
  }
}

// Both tasks below start when they are first awaited and may run on after their caller let go of
// the agent: their frames hold the agent from the call on (null for an agent no std::shared_ptr
// owns, which outlives its calls).
host::Task<host::Json> LangflowAgent::arun(std::string query, host::JsonObject kwargs) {
  // The lambda captures nothing on purpose. Parameters are moved into the coroutine frame, whereas
  // captures would live in the closure object, which is destroyed when this return statement ends,
  // before the task first runs.
  return [](std::shared_ptr<const LangflowAgent> self, LangflowAgent* agent, std::string query,
            host::JsonObject kwargs) -> host::Task<host::Json> {
    (void)self;
    const std::string& name = agent->name;
    try {
      // Resolved inside the try block, so a 'configurable' that is not a map is reported as a
      // failed execution when the task is awaited.
      const host::Json session_id = agent->_get_or_create_session(kwargs);
      std::optional<std::string> session = langflow_detail::session_text(session_id);
      langflow_logger().debug("Agent '{}': Executing flow {} with session {}", name, printed(agent->flow_id), *session);
      // The session is moved away here, so the log line that reads it has to come first.
      const host::Json answer = co_await agent->api_client->call_flow(std::move(query), std::move(session));
      co_return reply_text(answer);
    } catch (const std::exception& e) {
      langflow_logger().error("Agent '{}': Error during execution: {}", name, e.what());
      // Client errors and a reply of unexpected shape both reach the caller as RuntimeError, with
      // the original exception attached.
      throw host::RuntimeError(fmt::format("Agent '{}': Execution failed: {}", name, e.what()), std::current_exception());
    }
  }(keep_alive(), this, std::move(query), std::move(kwargs));
}

// ---- health and refused operations

host::Task<bool> LangflowAgent::health_check() {
  return [](std::shared_ptr<const LangflowAgent> self, LangflowAgent* agent) -> host::Task<bool> {
    (void)self;
    try {
      // The await has to happen inside this try block; handing back the client's task unawaited
      // would let its exception bypass the handler.
      co_return co_await agent->api_client->health_check();
    } catch (const std::exception& e) {
      langflow_logger().warning("Agent '{}': Health check failed: {}", agent->name, e.what());
      // A check that throws becomes false, so callers can tell it from a plain negative answer
      // only by the warning in the log.
      co_return false;
    }
  }(keep_alive(), this);
}

// Throws at the call itself whatever the list holds, even when it is empty.
void LangflowAgent::register_a2a_agents(std::vector<::a2a::AgentCard>) {
  langflow_logger().warning("Agent '{}': A2A agent registration not supported for Langflow agents", name);
  throw host::NotImplementedError("Langflow agents don't support A2A agent registration");
}

// Refuses in the same way, without looking at the configuration passed in.
void LangflowAgent::add_mcp_server(const host::Json&) {
  langflow_logger().warning("Agent '{}': MCP server configuration not supported for Langflow agents", name);
  throw host::NotImplementedError("Langflow agents don't support MCP servers");
}

}  // namespace tavren_agents::agent
