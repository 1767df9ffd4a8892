#include "tavren_agents/utils/langgraph/tool_managers/base_tool_manager.hpp"

#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::utils::langgraph::tool_managers {

namespace {
host::Logger& base_tool_manager_logger() {
  static host::Logger& instance =
      LoggerManager::instance().get_logger("tavren_agents.utils.langgraph.tool_managers.base_tool_manager");
  return instance;
}
}  // namespace

void BaseLangGraphToolManager::clear_tools() {
  created_tools.clear();
  base_tool_manager_logger().debug("{}: Cleared all tools", class_name());
}

}  // namespace tavren_agents::utils::langgraph::tool_managers
