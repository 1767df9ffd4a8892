// The abstract base of connector-platform tools: a tool whose data comes from the platform and
// which still answers when the platform cannot be reached. The tool's name, description and
// argument schema are the fields of the tool base it derives from; the connector is its own.
// Each hook's version here raises host::NotImplementedError ("<hook> must be implemented by
// subclasses"); BaseDuvoTool implements them all.
#pragma once

#include <memory>

#include "host/json.hpp"
#include "platform/langchain_core/base_tool.hpp"
#include "tavren_agents/tools/base.hpp"
#include "tavren_agents/tools/duvo_connector.hpp"

namespace tavren_agents::tools {

class DuvoToolInterface : public langchain_core::BaseTool {
 public:
  std::string_view class_name() const noexcept override { return "DuvoToolInterface"; }

  // The connector through which the tool reaches the platform; null until set up.
  std::shared_ptr<DUVOConnector> _duvo_connector;

  virtual void _init_duvo_connector();
  virtual bool _check_duvo_availability();
  virtual host::Json _get_data_duvo(const ToolArguments& arguments);
  virtual host::Json _get_data_fallback(const ToolArguments& arguments);
  virtual host::Json _get_data(const ToolArguments& arguments);
  virtual host::Json _format_response(host::Json data);

 protected:
  // Only implementations are built.
  DuvoToolInterface() = default;
};

}  // namespace tavren_agents::tools
