// Registration, the delegation tools and one delegation run, with its guards.
#include "tavren_agents/utils/langgraph/tool_managers/delegation_tool_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "platform/langchain_core/structured_tool.hpp"
#include "tavren_agents/agent/thread_turns.hpp"
#include "tavren_agents/utils/langgraph/tool_managers/delegation_agent_access.hpp"
#include "tavren_agents/utils/langgraph/tool_managers/delegation_guards.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::utils::langgraph::tool_managers {

namespace {

host::Logger& delegation_tool_manager_logger() {
  static host::Logger& instance =
      LoggerManager::instance().get_logger("tavren_agents.utils.langgraph.tool_managers.delegation_tool_manager");
  return instance;
}

// The sub-agent's stream ended with a failure record instead of raising. Taken as its answer, the
// record would report a failed run as a success ("[<name>] None" when no answer came before it),
// so it fails the delegation as a raised error does.
class SubAgentRunFailed : public host::RuntimeError {
 public:
  using host::RuntimeError::RuntimeError;
};

// The sub-agent declared a stream but has none.
class StreamNotOffered : public host::RuntimeError {
 public:
  using host::RuntimeError::RuntimeError;
};

// The text of a record that ends the sub-agent's run as failed: a record with a failed status
// and no event kind or the error kind (a graph agent's own failure record is {"event_type":
// "error", "status": "failed", "content": "Error: ..."}), or a final error event. An error event
// that is neither (a tool of the sub-agent failed) leaves the run going.
std::optional<std::string> failure_text(const host::JsonObject& chunk) {
  const auto kind = types::event_type_of(chunk);
  if (kind && *kind != types::A2AStreamEventType::ERROR) return std::nullopt;
  const host::Json* status = chunk.if_contains("status");
  const bool failed_status =
      status && status->is_string() && (status->get_string() == "failed" || status->get_string() == "error");
  const host::Json* is_final = chunk.if_contains("is_final");
  const bool final = is_final && host::truthy(*is_final);
  if (kind ? !(failed_status || final) : !(failed_status && !final)) return std::nullopt;
  const host::Json* content = chunk.if_contains("content");
  return content && host::truthy(*content) ? host::py_str(*content) : std::string("Unknown error");
}

// "configurable" -> "parent_step_id" of the tool call's run configuration, as text.
std::optional<std::string> parent_step_of(const langchain_core::RunnableConfig& config) {
  const host::JsonObject* configurable = config.configurable();
  if (!configurable) return std::nullopt;
  const host::Json* step = configurable->if_contains("parent_step_id");
  if (!step || step->is_null()) return std::nullopt;
  return host::py_str(*step);
}

}  // namespace

SubAgentRef::SubAgentRef(const SubAgentPtr& agent, bool owned)
    : owned_(owned ? agent : nullptr), weak_(agent), name_(detail::agent_name(*agent)) {}

DelegationToolManager::DelegationToolManager(agent::BaseAgent* parent_agent_) : parent_agent(parent_agent_) {}

std::vector<std::string> DelegationToolManager::get_resource_names() const {
  std::vector<std::string> names;
  names.reserve(registered_agents.size());
  for (const auto& agent : registered_agents) names.push_back(agent.name());
  return names;
}

bool DelegationToolManager::_owns_parent(const agent::BaseAgent& agent) const {
  if (parent_agent == nullptr) return false;
  // Owned edges never form a cycle, so the walk ends; the visited list only spares shared parts.
  std::vector<const agent::BaseAgent*> pending{&agent};
  std::vector<const agent::BaseAgent*> visited;
  while (!pending.empty()) {
    const agent::BaseAgent* current = pending.back();
    pending.pop_back();
    if (current == parent_agent) return true;
    if (std::find(visited.begin(), visited.end(), current) != visited.end()) continue;
    visited.push_back(current);
    const DelegationToolManager* manager = detail::delegation_manager_of(*current);
    if (manager == nullptr) continue;
    for (const auto& sub_agent : manager->registered_agents)
      if (sub_agent.owned()) pending.push_back(sub_agent.lock().get());
  }
  return false;
}

SubAgentRef DelegationToolManager::_hold(const SubAgentPtr& agent) const {
  return SubAgentRef(agent, !_owns_parent(*agent));
}

host::JsonObject DelegationToolManager::_build_delegation_tool_metadata(const agent::BaseAgent& agent) {
  return host::JsonObject{{"is_delegation_tool", true},
                          {"delegated_agent_name", detail::agent_name(agent)},
                          {"tool_type", "delegation"},
                          {"delegation_manager", "DelegationToolManager"}};
}

std::vector<langchain_core::ToolPtr> DelegationToolManager::register_resources(const std::vector<SubAgentPtr>& agents) {
  registered_agents.clear();
  for (const auto& agent : agents) registered_agents.push_back(_hold(agent));
  created_tools.clear();
  for (const auto& agent : agents) created_tools.push_back(_create_delegation_tool_streaming(agent));
  delegation_tool_manager_logger().info("DelegationToolManager: Created {} streaming delegation tools for {} agents", created_tools.size(),
                agents.size());
  return created_tools;
}

namespace {

std::string delegation_description(const agent::BaseAgent& agent) {
  std::string purpose = detail::agent_description(agent);
  if (purpose.empty()) purpose = "coordinate with this agent";
  return fmt::format("Delegate tasks to internal agent '{}'. Use this when you need to: {}", detail::agent_name(agent),
                     purpose);
}

std::string query_of(const host::JsonObject& args) {
  const host::Json* query = args.if_contains("query");
  if (!query || query->is_null()) return "";
  return host::py_str(*query);
}

void finish_tool(langchain_core::StructuredTool& tool, const agent::BaseAgent& agent) {
  tool.name = "delegate_to_" + detail::agent_name(agent);
  tool.description = delegation_description(agent);
  tool.metadata = DelegationToolManager::_build_delegation_tool_metadata(agent);
}

}  // namespace

namespace {

std::string manager_gone_message(std::string_view agent_name) {
  return fmt::format("The delegation manager of tool 'delegate_to_{}' no longer exists", agent_name);
}

std::exception_ptr agent_gone_error(std::string_view agent_name) {
  return std::make_exception_ptr(host::RuntimeError(fmt::format("Agent '{}' no longer exists", agent_name)));
}

// The manager for one call, or host::RuntimeError when it is gone. The owner is locked first: a
// manager whose last owner has let go may still be alive while it is being freed, and is no
// longer to be used. A manager no std::shared_ptr owns (owner never set) must outlive its calls by
// itself: then only its lifetime token tells. The result is null for that one.
std::shared_ptr<DelegationToolManager> hold_manager(const std::weak_ptr<const void>& alive,
                                                    const std::weak_ptr<DelegationToolManager>& owner,
                                                    std::string_view agent_name) {
  if (std::shared_ptr<DelegationToolManager> held = owner.lock()) return held;
  const bool never_owned = !owner.owner_before(std::weak_ptr<DelegationToolManager>{}) &&
                           !std::weak_ptr<DelegationToolManager>{}.owner_before(owner);
  if (!never_owned || alive.expired()) throw host::RuntimeError(manager_gone_message(agent_name));
  return nullptr;
}

}  // namespace

host::Task<langchain_core::ToolOutput> DelegationToolManager::_call_streaming(
    std::weak_ptr<const void> alive, std::weak_ptr<DelegationToolManager> owner, DelegationToolManager* manager,
    SubAgentRef agent, std::string query, langchain_core::RunnableConfig config) {
  const std::shared_ptr<DelegationToolManager> keep_manager = hold_manager(alive, owner, agent.name());
  SubAgentPtr sub_agent = agent.lock();
  if (!sub_agent) co_return langchain_core::ToolOutput(_handle_delegation_error(agent.name(), agent_gone_error(agent.name())));
  co_return co_await manager->delegate_to_agent_streaming(std::move(sub_agent), std::move(query), std::move(config));
}

langchain_core::ToolOutput DelegationToolManager::_call(const std::weak_ptr<const void>& alive,
                                                        const std::weak_ptr<DelegationToolManager>& owner,
                                                        DelegationToolManager* manager, const SubAgentRef& agent,
                                                        const std::string& query,
                                                        const langchain_core::RunnableConfig& config) {
  const std::shared_ptr<DelegationToolManager> keep_manager = hold_manager(alive, owner, agent.name());
  SubAgentPtr sub_agent = agent.lock();
  if (!sub_agent) return langchain_core::ToolOutput(_handle_delegation_error(agent.name(), agent_gone_error(agent.name())));
  return manager->delegate_to_agent(sub_agent, query, config);
}

langchain_core::ToolPtr DelegationToolManager::_create_delegation_tool_streaming(const SubAgentPtr& agent) {
  auto call = [this, alive = std::weak_ptr<const void>(lifetime_), owner = weak_from_this(), held = _hold(agent)](
                  host::JsonObject args, const langchain_core::RunnableConfig& config) {
    return _call_streaming(alive, owner, this, held, query_of(args), config);
  };
  auto tool = langchain_core::tool("delegate_to_agent", "", langchain_core::make_args_schema({{"query", "string"}}),
                                   std::move(call));
  finish_tool(*tool, *agent);
  return tool;
}

langchain_core::ToolPtr DelegationToolManager::_create_delegation_tool(const SubAgentPtr& agent) {
  auto call = [this, alive = std::weak_ptr<const void>(lifetime_), owner = weak_from_this(), held = _hold(agent)](
                  host::JsonObject args, const langchain_core::RunnableConfig& config) {
    return _call(alive, owner, this, held, query_of(args), config);
  };
  auto tool = langchain_core::tool("delegate_to_agent", "", langchain_core::make_args_schema({{"query", "string"}}),
                                   std::move(call));
  finish_tool(*tool, *agent);
  return tool;
}

host::JsonObject DelegationToolManager::_get_configurable_kwargs(const agent::BaseAgent& agent,
                                                                 const langchain_core::RunnableConfig* config) const {
  const auto key = detail::thread_id_key_of(agent);
  if (!key) return {};
  host::Json thread_id = nullptr;
  if (config && !config->data.empty()) {
    const host::Json* configurable = config->data.if_contains("configurable");
    if (configurable && host::truthy(*configurable)) {
      const auto* map = configurable->if_object();
      if (!map) throw host::TypeError("the run configuration's 'configurable' entry must be a map");
      if (const host::Json* found = map->if_contains("thread_id")) thread_id = *found;
    }
  }
  if (!host::truthy(thread_id))
    thread_id = fmt::format("delegation_to_{}_{}", detail::agent_name(agent), host::uuid4_hex().substr(0, 8));
  return host::JsonObject{{"configurable", host::JsonObject{{*key, std::move(thread_id)}}}};
}

bool DelegationToolManager::_is_delegation_chunk_final(const host::JsonObject& chunk) {
  if (const host::Json* is_final = chunk.if_contains("is_final"); is_final && host::truthy(*is_final)) return true;
  const host::Json* status = chunk.if_contains("status");
  return status && status->is_string() && status->get_string() == "completed";
}

host::Task<host::Json> DelegationToolManager::_handle_delegation_streaming(SubAgentPtr agent, std::string query,
                                                                           host::JsonObject configurable_kwargs,
                                                                           ::langgraph::StreamWriter writer) {
  host::Json final_chunk = nullptr;
  std::optional<std::string> failure;
  bool any_item = false;
  auto stream = detail::open_a2a_stream(*agent, std::move(query), std::move(configurable_kwargs));
  for (;;) {
    std::optional<host::JsonObject> item;
    try {
      item = co_await stream.next();
    } catch (const std::exception& error) {
      if (!any_item && detail::is_missing_stream_error(error)) throw StreamNotOffered(error.what());
      throw;
    }
    if (!item) break;
    any_item = true;
    host::JsonObject& chunk = *item;
    if (auto text = failure_text(chunk)) {
      // An answer that already arrived stands; the failure after it is not the run's outcome.
      if (final_chunk.is_null()) failure = std::move(text);
      continue;
    }
    if (_is_delegation_chunk_final(chunk)) {
      host::JsonObject forwarded = chunk;
      _forward_sub_agent_chunk(forwarded, writer);
      final_chunk = std::move(chunk);
    } else {
      _forward_sub_agent_chunk(chunk, writer);
    }
  }
  if (failure) throw SubAgentRunFailed(*failure);
  co_return final_chunk;
}

host::Task<langchain_core::ToolOutput> DelegationToolManager::delegate_to_agent_streaming(
    SubAgentPtr agent, std::string query, langchain_core::RunnableConfig config) {
  const ::langgraph::StreamWriter writer = ::langgraph::get_stream_writer();
  const std::string name = detail::agent_name(*agent);
  std::exception_ptr failure;
  std::optional<langchain_core::ToolOutput> answer;
  try {
    delegation_tool_manager_logger().debug("DelegationToolManager: Delegating to '{}'", name);
    host::JsonObject configurable_kwargs = _get_configurable_kwargs(*agent, &config);
    detail::ChainScope chain(parent_agent, *agent);
    // The sub-agent's run, awaited here, is nested in the run whose tool this is.
    const agent::ThreadTurns::Awaiting awaiting(config);
    host::Json run_result;
    bool streamed = false;
    if (detail::offers_a2a_stream(*agent)) {
      std::optional<host::ContextToken> parent_token;
      try {
        parent_token = _DELEGATION_PARENT_STEP_ID_CVAR.set(parent_step_of(config));
      } catch (const std::exception&) {
        parent_token = _DELEGATION_PARENT_STEP_ID_CVAR.set(std::nullopt);
      }
      // A start-step map of this call's own: links never cross between parallel delegations.
      host::ContextToken starts_token = _DELEGATION_SUB_START_STEP_CVAR.set(nullptr);
      try {
        auto streaming = _handle_delegation_streaming(agent, query, configurable_kwargs, writer);
        host::Json final_chunk = co_await std::move(streaming);
        run_result = _format_final_chunk_sub_agent_output(final_chunk);
        streamed = true;
      } catch (const StreamNotOffered&) {
        // Only the run shows that an agent has no stream: the blocking run below leaves the
        // variables as they were before this call.
        _DELEGATION_SUB_START_STEP_CVAR.reset(starts_token);
        _DELEGATION_PARENT_STEP_ID_CVAR.reset(*parent_token);
      }
    }
    if (!streamed) {
      // The blocking run goes to a worker thread: run on the loop, it would hold up every other
      // task of the parent's loop (its other tool calls among them) until the sub-agent returns.
      // What the sub-agent moves off its own loop (its tools, memory, storage) gets a thread of
      // its own however many such runs hold the pool's threads.
      auto blocking_run = [agent, query, kwargs = std::move(configurable_kwargs)]() mutable {
        return detail::run_blocking(*agent, std::move(query), std::move(kwargs));
      };
      auto running = host::to_thread(std::move(blocking_run));
      run_result = co_await std::move(running);
    }
    answer = _handle_delegation_response_with_extras(name, run_result);
  } catch (...) {
    // The sub-agent is the user's and may throw anything: each failure answers as an error.
    failure = host::current_error_as_exception();
  }
  if (!failure) co_return std::move(*answer);
  _notify_error_via_writer(writer, name, host::describe(failure));
  co_return langchain_core::ToolOutput(_handle_delegation_error(name, failure));
}

langchain_core::ToolOutput DelegationToolManager::delegate_to_agent(const SubAgentPtr& agent, const std::string& query,
                                                                    const langchain_core::RunnableConfig& config) {
  const std::string name = detail::agent_name(*agent);
  try {
    delegation_tool_manager_logger().debug("DelegationToolManager: Delegating to '{}'", name);
    host::JsonObject configurable_kwargs = _get_configurable_kwargs(*agent, &config);
    detail::ChainScope chain(parent_agent, *agent);
    const agent::ThreadTurns::Awaiting awaiting(config);
    host::Json result = detail::run_blocking(*agent, query, std::move(configurable_kwargs));
    return _handle_delegation_response_with_extras(name, result);
  } catch (...) {
    // The sub-agent is the user's and may throw anything: each failure answers as an error.
    return langchain_core::ToolOutput(_handle_delegation_error(name, host::current_error_as_exception()));
  }
}

}  // namespace tavren_agents::utils::langgraph::tool_managers
