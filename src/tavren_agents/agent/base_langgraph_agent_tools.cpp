// Tool resolution, per-tool configuration, registration of remote agents and sub-agents, and the
// (re)building of the graph from the resolved tools.
#include <any>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "host/errors.hpp"
#include "tavren_agents/agent/base_langgraph_agent.hpp"
#include "tavren_agents/agent/base_langgraph_agent_internal.hpp"
#include "tavren_agents/tools/config_schema.hpp"
#include "tavren_agents/tools/tool_config_injector.hpp"
#include "tavren_agents/utils/langgraph/tool_managers/a2a_tool_manager.hpp"
#include "tavren_agents/utils/langgraph/tool_managers/delegation_tool_manager.hpp"
#include "tavren_agents/agent/traced_operation.hpp"

namespace tavren_agents::agent {

namespace {

host::Logger& base_langgraph_agent_tools_logger() { return detail::base_langgraph_agent_logger(); }

// The schema a tool declares, or null when it declares none. host::TypeError for a declaration
// that is not a configuration schema.
tools::ConfigSchemaPtr declared_schema(const langchain_core::BaseTool& tool) {
  if (!tool.tool_config_schema.has_value()) return nullptr;
  if (const auto* schema = std::any_cast<tools::ConfigSchemaPtr>(&tool.tool_config_schema)) return *schema;
  if (const auto* schema = std::any_cast<std::shared_ptr<tools::ConfigSchema>>(&tool.tool_config_schema))
    return *schema;
  throw host::TypeError(fmt::format("tool_config_schema of tool '{}' is not a configuration schema", tool.name));
}

bool declares_schema(const langchain_core::BaseTool& tool) noexcept {
  if (!tool.tool_config_schema.has_value()) return false;
  if (const auto* schema = std::any_cast<tools::ConfigSchemaPtr>(&tool.tool_config_schema)) return *schema != nullptr;
  if (const auto* schema = std::any_cast<std::shared_ptr<tools::ConfigSchema>>(&tool.tool_config_schema))
    return *schema != nullptr;
  return true;  // something is declared; injecting it reports what is wrong with it
}

// Tool objects that some run has started with, whichever agent it ran. A run reads the names of
// its tools on its own thread, so from then on a tool's name is final: a build renames only the
// tools no run uses yet. Agents share tool objects, so this is one record for the process. Builds
// read and write names under its lock, and a graph's tools are recorded under it before its
// first run reads them: a renaming either comes before that run or does not happen.
std::mutex served_tools_mutex;
std::set<std::weak_ptr<langchain_core::BaseTool>, std::owner_less<>>& served_tools() {
  static std::set<std::weak_ptr<langchain_core::BaseTool>, std::owner_less<>> tools;
  return tools;
}

void record_served_tools(const BaseLangGraphAgent::ToolList& tools) {
  const std::lock_guard lock(served_tools_mutex);
  std::erase_if(served_tools(), [](const std::weak_ptr<langchain_core::BaseTool>& tool) { return tool.expired(); });
  for (const auto& tool : tools)
    if (tool) served_tools().insert(tool);
}

}  // namespace

// ---- Resolution ---------------------------------------------------------------------------

BaseLangGraphAgent::ToolList BaseLangGraphAgent::_resolve_and_validate_tools() {
  ToolList resolved;
  resolved.reserve(tools.size());
  for (const ToolPtr& tool : tools) {
    // The list is typed: an empty pointer is the one entry that can be no tool.
    if (!tool) {
      base_langgraph_agent_tools_logger().warning("Agent '{}': Tool {} is not a LangChain BaseTool, skipping", name, "None");
      continue;
    }
    _configure_injected_tool(*tool);
    resolved.push_back(tool);
  }
  base_langgraph_agent_tools_logger().info("Agent '{}': Resolved {} regular tools for LangGraph", name, resolved.size());
  return resolved;
}

void BaseLangGraphAgent::_configure_injected_tool(langchain_core::BaseTool& tool) {
  if (!_should_auto_inject_config(tool)) return;
  _auto_inject_config_capabilities(tool);
  _apply_agent_config_to_tool(tool);
}

bool BaseLangGraphAgent::_should_auto_inject_config(const langchain_core::BaseTool& tool) const {
  return declares_schema(tool) && !tool.extensions.contains(tools::CONFIG_SCHEMA_ATTR);
}

void BaseLangGraphAgent::_auto_inject_config_capabilities(langchain_core::BaseTool& tool) {
  try {
    tools::inject_config_methods_into_tool(tool, declared_schema(tool));
    base_langgraph_agent_tools_logger().info("Agent '{}': Auto-injected config capabilities into tool '{}'", name, tool.name);
  } catch (const std::exception& e) {
    base_langgraph_agent_tools_logger().warning("Agent '{}': Failed to auto-inject config into tool '{}': {}", name, tool.name, e.what());
  }
}

void BaseLangGraphAgent::_apply_agent_config_to_tool(langchain_core::BaseTool& tool) {
  const host::Json* entry = _get_agent_config_for_tool(tool.name);
  if (!entry || entry->is_null()) return;
  try {
    const std::shared_ptr<tools::ToolConfigSupport> support = tools::tool_config_support(tool);
    if (!support) throw host::AttributeError(fmt::format("tool '{}' has no attribute 'set_tool_config'", tool.name));
    support->set_tool_config(*entry);
    std::vector<std::string> fields;
    if (const auto* map = entry->if_object())
      for (const auto& field : *map) fields.emplace_back(field.key());
    base_langgraph_agent_tools_logger().info("Agent '{}': Configured tool '{}' with agent defaults: {}", name, tool.name, fmt::join(fields, ", "));
  } catch (const std::exception& e) {
    base_langgraph_agent_tools_logger().warning("Agent '{}': Failed to configure tool '{}': {}", name, tool.name, e.what());
  }
}

const host::Json* BaseLangGraphAgent::_get_agent_config_for_tool(std::string_view tool_name) const {
  return tool_configs.if_contains(tool_name);
}

void BaseLangGraphAgent::_rebuild_resolved_tools() {
  ToolList rebuilt = regular_tools;
  if (a2a_tool_manager) {
    const ToolList a2a_tools = a2a_tool_manager->get_tools();
    rebuilt.insert(rebuilt.end(), a2a_tools.begin(), a2a_tools.end());
    base_langgraph_agent_tools_logger().info("Agent '{}': Added {} A2A tools", name, a2a_tools.size());
  }
  if (delegation_tool_manager) {
    const ToolList delegation_tools = delegation_tool_manager->get_tools();
    rebuilt.insert(rebuilt.end(), delegation_tools.begin(), delegation_tools.end());
    base_langgraph_agent_tools_logger().info("Agent '{}': Added {} delegation tools", name, delegation_tools.size());
  }
  if (!mcp_tools.empty()) {
    rebuilt.insert(rebuilt.end(), mcp_tools.begin(), mcp_tools.end());
    base_langgraph_agent_tools_logger().info("Agent '{}': Added {} MCP tools", name, mcp_tools.size());
  }
  resolved_tools = std::move(rebuilt);
  base_langgraph_agent_tools_logger().info("Agent '{}': Rebuilt resolved tools: {} total tools", name, resolved_tools.size());
}

// ---- Registration -------------------------------------------------------------------------

void BaseLangGraphAgent::register_a2a_agents(std::vector<::a2a::AgentCard> agent_cards) {
  auto span = detail::trace_function("BaseLangGraphAgent.register_a2a_agents");
  if (agent_cards.empty()) {
    base_langgraph_agent_tools_logger().info("Agent '{}': No A2A agents to register", name);
    return;
  }
  const std::size_t count = agent_cards.size();
  a2a_tool_manager->register_resources(std::move(agent_cards));
  base_langgraph_agent_tools_logger().info("Agent '{}': Registered {} A2A agents as tools", name, count);
  _rebuild_graph();
}

void BaseLangGraphAgent::register_delegation_agents(const std::vector<std::shared_ptr<BaseAgent>>& agents) {
  auto span = detail::trace_function("BaseLangGraphAgent.register_delegation_agents");
  if (agents.empty()) {
    base_langgraph_agent_tools_logger().info("Agent '{}': No delegation agents to register", name);
    return;
  }
  delegation_tool_manager->register_resources(agents);
  base_langgraph_agent_tools_logger().info("Agent '{}': Registered {} delegation agents as streaming tools", name, agents.size());
  _rebuild_graph();
}

void BaseLangGraphAgent::update_regular_tools(const ToolList& new_tools, std::optional<bool> rebuild_graph) {
  auto span = detail::trace_function("BaseLangGraphAgent.update_regular_tools");
  base_langgraph_agent_tools_logger().info("Agent '{}': Updating regular tools from {} to {}", name, tools.size(), new_tools.size());
  tools = new_tools;
  const std::size_t previous_count = regular_tools.size();
  regular_tools = _resolve_and_validate_tools();
  base_langgraph_agent_tools_logger().info("Agent '{}': Regular tools changed from {} to {}", name, previous_count, regular_tools.size());
  _rebuild_resolved_tools();
  // Without a compilation the graph that serves keeps its tools until the next one.
  if (!rebuild_graph.value_or(true)) return;
  try {
    base_langgraph_agent_tools_logger().info("Agent '{}': Rebuilding graph with updated tools", name);
    _compiled_graph = _build_and_compile_graph();
    publish_graph();
  } catch (const std::exception& e) {
    base_langgraph_agent_tools_logger().error("Agent '{}': Failed to rebuild graph after tool update: {}", name, e.what());
    throw;
  }
}

// ---- Graph building -----------------------------------------------------------------------

void BaseLangGraphAgent::_sanitize_tool_names() {
  const std::lock_guard lock(served_tools_mutex);
  for (const ToolPtr& tool : resolved_tools) {
    std::string sanitized = name_preprocessor.sanitize_tool_name(tool->name);
    // Only a name that changes is written, and never that of a tool a run has started with (a
    // name cut so that it ends in "_", say, keeps it): runs on other threads read it.
    if (sanitized == tool->name || served_tools().contains(tool)) continue;
    tool->name = std::move(sanitized);
  }
}

::langgraph::CompiledGraphPtr BaseLangGraphAgent::_build_and_compile_graph() {
  std::vector<std::string> declared_names;
  declared_names.reserve(resolved_tools.size());
  for (const ToolPtr& tool : resolved_tools) declared_names.push_back(tool->name);
  _sanitize_tool_names();

  // Providers refuse a request whose functions share a name, and the tool step could not tell
  // the two apart: two tools under one name is a configuration fault, reported before building.
  std::map<std::string_view, std::size_t> first_with_name;
  for (std::size_t i = 0; i < resolved_tools.size(); ++i) {
    const auto [it, inserted] = first_with_name.emplace(resolved_tools[i]->name, i);
    if (inserted || resolved_tools[it->second] == resolved_tools[i]) continue;
    throw host::ValueError(fmt::format(
        "Agent '{}': Tools '{}' and '{}' both have the tool name '{}'; tool names must be unique",
        name, declared_names[it->second], declared_names[i], resolved_tools[i]->name));
  }

  try {
    const bool own_schema = state_schema.has_value() && !state_schema->channels().empty();
    ::langgraph::StateGraph graph_builder(own_schema ? *state_schema : DefaultAgentState());
    ::langgraph::CompiledGraphPtr compiled = define_graph(graph_builder);
    base_langgraph_agent_tools_logger().info("Agent '{}': Successfully compiled LangGraph with {} total tools", name, resolved_tools.size());
    return compiled;
  } catch (const std::exception& e) {
    base_langgraph_agent_tools_logger().error("Agent '{}': Failed to build LangGraph: {}", name, e.what());
    throw host::RuntimeError(fmt::format("Failed to build LangGraph for agent '{}': {}", name, e.what()),
                             std::current_exception());
  }
}

void BaseLangGraphAgent::_rebuild_graph() {
  try {
    _rebuild_resolved_tools();
    _compiled_graph = _build_and_compile_graph();
    publish_graph();
    base_langgraph_agent_tools_logger().info("Agent '{}': Successfully rebuilt graph", name);
  } catch (const std::exception& e) {
    base_langgraph_agent_tools_logger().error("Agent '{}': Failed to rebuild graph: {}", name, e.what());
    throw host::RuntimeError(fmt::format("Failed to rebuild graph for agent '{}': {}", name, e.what()),
                             std::current_exception());
  }
}

void BaseLangGraphAgent::publish_graph() {
  auto published = std::make_shared<const AgentGraph>(AgentGraph{_compiled_graph, resolved_tools});
  const std::lock_guard lock(published_graph_mutex_);
  published_graph_ = std::move(published);
  published_graph_served_ = false;
}

BaseLangGraphAgent::AgentGraphPtr BaseLangGraphAgent::_published_graph() const {
  const std::lock_guard lock(published_graph_mutex_);
  if (published_graph_ && !published_graph_served_) {
    record_served_tools(published_graph_->tools);
    published_graph_served_ = true;
  }
  return published_graph_;
}

}  // namespace tavren_agents::agent
