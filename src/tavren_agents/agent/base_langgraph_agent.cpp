// Construction of a graph agent, its operation mode and the base bodies of the subclass hooks.
#include "tavren_agents/agent/base_langgraph_agent.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "host/unicode.hpp"
#include "platform/langgraph/state_schema.hpp"
#include "tavren_agents/agent/base_langgraph_agent_internal.hpp"
#include "tavren_agents/memory/base.hpp"
#include "tavren_agents/memory/factory.hpp"
#include "tavren_agents/utils/langgraph/tool_managers/a2a_tool_manager.hpp"
#include "tavren_agents/utils/langgraph/tool_managers/delegation_tool_manager.hpp"
#include "tavren_agents/utils/logger_manager.hpp"
#include "tavren_agents/agent/traced_operation.hpp"

namespace tavren_agents::agent {

namespace detail {

// The lookup runs once, on the first call, and C++ makes that initialisation thread-safe. The
// reference is kept for the rest of the process, so the manager's logger object has to live as
// long.
host::Logger& base_langgraph_agent_logger() {
  static host::Logger& logger = utils::LoggerManager::instance().get_logger("tavren_agents.agent.base_langgraph_agent");
  return logger;
}

// Call this only while an exception is being handled: the bare throw raises the current one again
// so that its type can be examined, and without one it ends the process through std::terminate.
std::string current_error_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return host::describe(std::current_exception());
  }
}

bool is_empty_value(const host::Json& value) noexcept { return !host::truthy(value); }

// An empty value means "no thread id" and gives nullopt, so callers never receive an id made from
// null or from an empty text. Values other than text go through host::py_str.
std::optional<std::string> thread_id_text(const host::Json& value) {
  if (is_empty_value(value)) return std::nullopt;
  if (const auto* text = value.if_string()) return std::string(*text);
  return host::py_str(value);
}

}  // namespace detail

namespace {

// The integer of a memory option: an integer, an integer written as text, or a number with a
// fraction (cut toward zero). Anything else fails construction.
std::int64_t memory_option_integer(std::string_view agent_name, std::string_view option, const host::Json& value) {
  if (const auto* i = value.if_int64()) return *i;
  if (const auto* u = value.if_uint64()) {
    // A larger unsigned value would turn negative in the cast, so it is not converted here.
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(*u);
  }
  if (const auto* d = value.if_double()) {
    // The bound lies just under 2^63 (about 9.223e18), which keeps the cast defined; NaN and
    // infinity are refused too. 5.9 gives 5 and -5.9 gives -5.
    if (std::isfinite(*d) && std::fabs(*d) < 9.2e18) return static_cast<std::int64_t>(std::trunc(*d));
  }
  if (const auto* b = value.if_bool()) return *b ? 1 : 0;
  if (const auto* s = value.if_string()) {
    const std::string text(host::strip(std::string_view(*s)));
    if (!text.empty()) {
      char* end = nullptr;
      // strtoll reports overflow only through errno, so a value left by an earlier call has to be
      // cleared first.
      errno = 0;
      const long long parsed = std::strtoll(text.c_str(), &end, 10);
      // The whole text must be consumed: " 12 " gives 12 after stripping, but "12.5" stops at the
      // point and is refused, although the number 12.5 is accepted as 12.
      if (errno == 0 && end == text.c_str() + text.size()) return parsed;
    }
  }
  throw host::ValueError(
      fmt::format("Agent '{}': {} must be an integer, got {}", agent_name, option, host::py_repr(value)));
}

}  // namespace

::langgraph::StateSchema DefaultAgentState() {
  ::langgraph::StateSchema schema("DefaultAgentState");
  // With add_messages a node returns just its new messages: they are appended to the list, and one
  // whose id is already present replaces the older message.
  schema.channel("messages", ::langgraph::add_messages);
  return schema;
}

// Options parked between the two construction phases. A non-null pointer to it also marks that the
// second phase has not started.
struct BaseLangGraphAgent::PendingConstruction {
  host::JsonObject kwargs;
};

// The base receives a copy of its part of the options, so `options` is still whole when the
// members below move from it. The second phase later removes the memory keys from its own kwargs
// only.
BaseLangGraphAgent::BaseLangGraphAgent(BaseLangGraphAgentOptions options)
    : BaseAgent(BaseAgentOptions(options)),
      state_schema(std::move(options.state_schema)),
      thread_id_key(std::move(options.thread_id_key)),
      event_emitter(std::move(options.event_emitter)),
      checkpointer(std::move(options.checkpointer)),
      pending_construction_(std::make_unique<PendingConstruction>(PendingConstruction{std::move(options.kwargs)})) {
  _mem0_client = nullptr;
  memory = nullptr;
}

// Defined here because destroying the unique_ptr needs the complete PendingConstruction, which the
// header only declares.
BaseLangGraphAgent::~BaseLangGraphAgent() = default;

void BaseLangGraphAgent::_complete_construction() {
  if (!pending_construction_)
    throw host::RuntimeError(fmt::format("Agent '{}': construction was already completed", name));
  // Taken out before any work, so a second call throws even if the first one failed halfway.
  std::unique_ptr<PendingConstruction> pending = std::move(pending_construction_);

  _initialize_memory_from_kwargs(name, pending->kwargs);
  a2a_tool_manager = std::make_shared<utils::langgraph::tool_managers::A2AToolManager>();
  delegation_tool_manager = std::make_shared<utils::langgraph::tool_managers::DelegationToolManager>(this);
  regular_tools = _resolve_and_validate_tools();
  mcp_tools.clear();
  // Must precede the build, which reads resolved_tools. The first graph therefore offers the
  // regular tools alone.
  resolved_tools = regular_tools;
  _compiled_graph = _build_and_compile_graph();
  publish_graph();
  const std::lock_guard maps_lock(_thread_maps_mutex);
  _tool_parent_map_by_thread.clear();
  _completed_tool_steps_by_thread.clear();
  _last_status_step_id_by_thread.clear();
  _coordinator_completed_tool_steps_by_thread.clear();
}

void BaseLangGraphAgent::set_operation_mode(std::string_view mode) {
  auto span = detail::trace_function("BaseLangGraphAgent.set_operation_mode");
  if (mode != "parallel" && mode != "sequential")
    throw host::ValueError(fmt::format("Invalid operation mode: {}. Must be 'parallel' or 'sequential'", mode));
  // The mode stays in force in this context (and the tasks started from it) until the next call.
  (void)_OPERATION_MODE_CVAR.set(std::string(mode));
}

// The same class and agent name give the same id in every process, so stored memories are found
// again; renaming either changes it. For an agent "helper" the hashed text is
// "BaseLangGraphAgent:helper" unless class_name() is overridden, which is why this runs after the
// constructors.
std::string BaseLangGraphAgent::_default_memory_agent_id(std::string_view agent_name) const {
  const std::string identity = fmt::format("{}:{}", class_name(), agent_name);
  return std::string(memory::MemoryDefaults::AGENT_ID_PREFIX) + host::sha256_hex(identity);
}

void BaseLangGraphAgent::_initialize_memory_from_kwargs(std::string_view agent_name, host::JsonObject& kwargs) {
  // Removes the option from kwargs and returns it. An absent key gives nullopt, while a key set to
  // null gives a null value, and value_or replaces only the former.
  auto take = [&kwargs](std::string_view key) -> std::optional<host::Json> {
    auto it = kwargs.find(key);
    if (it == kwargs.end()) return std::nullopt;
    host::Json value = std::move(it->value());
    kwargs.erase(it);
    return value;
  };

  memory_backend = take("memory_backend").value_or(nullptr);
  const std::optional<host::Json> agent_id = take("agent_id");
  if (agent_id && !agent_id->is_null())
    memory_agent_id = agent_id->is_string() ? std::string(agent_id->as_string()) : host::py_str(*agent_id);
  else
    memory_agent_id = _default_memory_agent_id(agent_name);
  memory_namespace = take("memory_namespace").value_or(nullptr);
  // An explicit null is not replaced by the default and fails in memory_option_integer. Both
  // limits are checked even when no backend is chosen.
  const host::Json limit = take("memory_retrieval_limit").value_or(memory::MemoryDefaults::RETRIEVAL_LIMIT);
  memory_retrieval_limit = memory_option_integer(agent_name, "memory_retrieval_limit", limit);
  const host::Json max_chars = take("memory_max_chars").value_or(memory::MemoryDefaults::MAX_CHARS);
  memory_max_chars = memory_option_integer(agent_name, "memory_max_chars", max_chars);

  // Without a backend `memory` stays null, and _memory_enabled() then answers false.
  if (detail::is_empty_value(memory_backend)) return;

  memory::MemoryKwargs adapter_options;
  adapter_options["limit"] = memory_retrieval_limit;
  adapter_options["max_chars"] = memory_max_chars;
  if (!detail::is_empty_value(memory_namespace)) adapter_options["namespace"] = memory_namespace;
  const std::string backend =
      memory_backend.is_string() ? std::string(memory_backend.as_string()) : host::py_str(memory_backend);
  _mem0_client = memory::MemoryFactory::create(backend, adapter_options);
  // Both fields share one adapter object.
  memory = _mem0_client;
}

::langgraph::CompiledGraphPtr BaseLangGraphAgent::define_graph(::langgraph::StateGraph&) {
  throw host::NotImplementedError(fmt::format("Agent '{}': Subclasses must implement define_graph method", name));
}

::langgraph::State BaseLangGraphAgent::_prepare_graph_input(const host::Json&, const RunKwargs&) {
  throw host::NotImplementedError(
      fmt::format("Agent '{}': Subclasses must implement _prepare_graph_input method", name));
}

host::Json BaseLangGraphAgent::_format_graph_output(const host::JsonObject&) {
  throw host::NotImplementedError(
      fmt::format("Agent '{}': Subclasses must implement _format_graph_output method", name));
}

}  // namespace tavren_agents::agent
