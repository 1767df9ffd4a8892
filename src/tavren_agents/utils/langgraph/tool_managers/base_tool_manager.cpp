#include "tavren_agents/utils/langgraph/tool_managers/base_tool_manager.hpp"

#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::utils::langgraph::tool_managers {

namespace {
host::Logger& logger() {
  static host::Logger& instance =
      LoggerManager::instance().get_logger("tavren_agents.utils.langgraph.tool_managers.base_tool_manager");
  return instance;
}
}  // namespace

void BaseLangGraphToolManager::clear_tools() {
  created_tools.clear();
  logger().debug("{}: Cleared all tools", class_name());
}

}  // namespace tavren_agents::utils::langgraph::tool_managers
