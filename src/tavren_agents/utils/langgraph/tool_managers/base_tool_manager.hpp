// The common ground of the tool managers: a manager turns one kind of capability of an agent
// (remote agents, local sub-agents) into tools, keeps the tools of its latest registration and
// hands them out.
//
// Each concrete manager offers `register_resources(list of its own resource kind)`: it replaces
// the earlier registration and the earlier tools, makes one tool per resource in the given order
// and returns them. The resource kind differs per manager, so that operation is not declared here.
//
// Tools are shared objects: get_tools() copies the list, never the tools, so a receiver that
// renames a tool renames the manager's tool too. No lock: the owning agent registers and reads
// from its own set-up steps and graph builds, one at a time; the tools handed out may be called
// from several threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/langchain_core/base_tool.hpp"

namespace tavren_agents::utils::langgraph::tool_managers {

class BaseLangGraphToolManager {
 public:
  BaseLangGraphToolManager() = default;
  virtual ~BaseLangGraphToolManager() = default;
  BaseLangGraphToolManager(const BaseLangGraphToolManager&) = delete;
  BaseLangGraphToolManager& operator=(const BaseLangGraphToolManager&) = delete;

  // The concrete manager's class name, as its log lines show it.
  virtual std::string_view class_name() const = 0;

  // A new list holding the same tool objects, in creation order.
  std::vector<langchain_core::ToolPtr> get_tools() const { return created_tools; }
  // Empties the tool list; the registered resources stay.
  void clear_tools();
  // The names of the registered resources, in registration order, repeats included.
  virtual std::vector<std::string> get_resource_names() const = 0;

  std::vector<langchain_core::ToolPtr> created_tools;
};

}  // namespace tavren_agents::utils::langgraph::tool_managers
