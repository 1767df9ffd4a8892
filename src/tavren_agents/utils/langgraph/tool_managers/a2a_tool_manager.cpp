#include "tavren_agents/utils/langgraph/tool_managers/a2a_tool_manager.hpp"

#include <fmt/format.h>

#include "host/pyformat.hpp"
#include "platform/langchain_core/structured_tool.hpp"
#include "tavren_agents/utils/a2a_connector.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::utils::langgraph::tool_managers {

namespace {

host::Logger& a2a_tool_manager_logger() {
  static host::Logger& instance =
      LoggerManager::instance().get_logger("tavren_agents.utils.langgraph.tool_managers.a2a_tool_manager");
  return instance;
}

host::Task<host::JsonObject> send_with_connector(::a2a::AgentCard agent_card, host::Json message) {
  return A2AConnector::asend_to_agent(std::move(agent_card), std::move(message));
}

host::JsonObject send_with_connector_blocking(const ::a2a::AgentCard& agent_card, const host::Json& message) {
  return A2AConnector::send_to_agent(agent_card, message);
}

// The answer of a reply: its "content" as text, or the whole reply as text.
langchain_core::ToolOutput a2a_reply_answer(const std::string& name, const host::JsonObject& response) {
  a2a_tool_manager_logger().debug("A2AToolManager: Received A2A response from '{}'", name);
  const host::Json* content = response.if_contains("content");
  return langchain_core::ToolOutput(content ? host::py_str(*content) : host::py_str(response));
}

// A raised failure is the tool's answer, so the model reads it and the run goes on.
langchain_core::ToolOutput a2a_failure_answer(const std::string& name, const char* error) {
  std::string failure = fmt::format("A2A communication with '{}' failed: {}", name, error);
  a2a_tool_manager_logger().error("A2AToolManager: {}", failure);
  return langchain_core::ToolOutput(std::move(failure));
}

// One call of a remote-agent tool. An error result of the connector is an answer like any other.
langchain_core::ToolOutput communicate_with_agent(const A2AToolManager::BlockingSender& sender,
                                                  const ::a2a::AgentCard& agent_card, std::string query) {
  try {
    a2a_tool_manager_logger().debug("A2AToolManager: Sending A2A message to '{}'", agent_card.name);
    const host::JsonObject response = sender(agent_card, host::Json(std::move(query)));
    return a2a_reply_answer(agent_card.name, response);
  } catch (const std::exception& error) {
    return a2a_failure_answer(agent_card.name, error.what());
  }
}

// The same, awaited. Everything it needs comes by value: the tool may be dropped while a call is
// under way.
host::Task<langchain_core::ToolOutput> acommunicate_with_agent(A2AToolManager::Sender sender, ::a2a::AgentCard agent_card,
                                                               std::string query) {
  const std::string name = agent_card.name;
  try {
    a2a_tool_manager_logger().debug("A2AToolManager: Sending A2A message to '{}'", name);
    host::Json message(std::move(query));
    auto sending = sender(std::move(agent_card), std::move(message));
    host::JsonObject response = co_await std::move(sending);
    co_return a2a_reply_answer(name, response);
  } catch (const std::exception& error) {
    co_return a2a_failure_answer(name, error.what());
  }
}

std::string query_argument(const host::JsonObject& args) {
  const host::Json* query = args.if_contains("query");
  return query && query->is_string() ? std::string(query->get_string()) : "";
}

}  // namespace

std::string a2a_tool_description(const ::a2a::AgentCard& agent_card) {
  const std::string_view purpose =
      agent_card.description.empty() ? std::string_view("collaborate with this agent") : agent_card.description;
  return fmt::format("Communicate with external agent '{}'. Use this when you need to: {}", agent_card.name, purpose);
}

A2AToolManager::A2AToolManager()
    : A2AToolManager(Sender(send_with_connector), BlockingSender(send_with_connector_blocking)) {}

A2AToolManager::A2AToolManager(Sender sender)
    : A2AToolManager(sender, [sender](const ::a2a::AgentCard& agent_card, const host::Json& message) {
        return host::run_blocking(sender(agent_card, message));
      }) {}

A2AToolManager::A2AToolManager(Sender sender, BlockingSender blocking_sender)
    : sender_(std::move(sender)), blocking_sender_(std::move(blocking_sender)) {}

std::vector<langchain_core::ToolPtr> A2AToolManager::register_resources(const std::vector<::a2a::AgentCard>& agent_cards) {
  registered_agents = agent_cards;
  std::vector<langchain_core::ToolPtr> tools;
  tools.reserve(agent_cards.size());
  for (const auto& card : agent_cards) tools.push_back(_create_a2a_tool(card));
  created_tools = std::move(tools);
  a2a_tool_manager_logger().info("A2AToolManager: Created {} A2A communication tools", created_tools.size());
  return created_tools;
}

std::vector<std::string> A2AToolManager::get_resource_names() const {
  std::vector<std::string> names;
  names.reserve(registered_agents.size());
  for (const auto& card : registered_agents) names.push_back(card.name);
  return names;
}

langchain_core::ToolPtr A2AToolManager::_create_a2a_tool(const ::a2a::AgentCard& agent_card) const {
  langchain_core::StructuredTool::Options options;
  options.name = agent_card.name;
  options.description = a2a_tool_description(agent_card);
  options.args_schema = langchain_core::make_args_schema({{"query", "string"}});
  options.func = [sender = blocking_sender_, agent_card](host::JsonObject args, const langchain_core::ToolRunContext&) {
    return communicate_with_agent(sender, agent_card, query_argument(args));
  };
  options.coroutine = [sender = sender_, agent_card](host::JsonObject args, const langchain_core::ToolRunContext&) {
    return acommunicate_with_agent(sender, agent_card, query_argument(args));
  };
  return langchain_core::StructuredTool::from_function(std::move(options));
}

}  // namespace tavren_agents::utils::langgraph::tool_managers
