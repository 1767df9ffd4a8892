// The connector-platform tool base. Each request probes the platform (the projects of
// `probe_organization`, all pages), takes the tool's data from the platform when the probe finds
// at least one project and from the tool's fallback otherwise (a platform that cannot be reached,
// or an organisation without projects), and formats the result. The tool logs nothing itself; a
// failed platform call is logged by the connector. With no `probe_organization` there is nothing
// to ask: a tool with a connector counts as available.
//
// A concrete tool derives from BaseDuvoTool, sets its name, description and args_schema, and
// overrides `_get_data_duvo` (and usually `_format_response`). Build tools with
// make_duvo_tool<T>(...): construction then runs the most derived `_init_duvo_connector`, which
// a C++ constructor cannot; a tool constructed directly has no connector and always falls back.
//
// The blocking hook `_run` serves blocking runs; `_arun` (the asynchronous runs) moves the same
// work to a worker thread, so the event loop is never held by the platform calls.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/langchain_core/callbacks.hpp"
#include "tavren_agents/tools/constants.hpp"
#include "tavren_agents/tools/duvo_tools_interface.hpp"

namespace tavren_agents::tools {

struct DuvoToolSettings {
  std::optional<std::string> api_base_url = DUVO_API_BASE_URL;
  std::optional<std::string> api_key = DUVO_API_KEY;
  std::optional<std::string> probe_organization;
  duvo_connectors::ConnectorOptions connector_options;
};

class BaseDuvoTool : public DuvoToolInterface {
 public:
  BaseDuvoTool() = default;
  explicit BaseDuvoTool(DuvoToolSettings settings) : settings_(std::move(settings)) {}

  std::string_view class_name() const noexcept override { return "BaseDuvoTool"; }

  const DuvoToolSettings& settings() const noexcept { return settings_; }

  // The construction steps after the C++ constructor: `_init_duvo_connector`, then the
  // interface's (which does nothing). make_duvo_tool runs it.
  void _construct();

  // A DUVOConnector from the settings; host::ValueError when they are missing.
  void _init_duvo_connector() override;
  // True when the probe's listing holds a project; any failure of the probe is false.
  bool _check_duvo_availability() override;
  host::Json _get_data_duvo(const ToolArguments& arguments) override;
  host::Json _get_data_fallback(const ToolArguments& arguments) override;
  host::Json _get_data(const ToolArguments& arguments) override;
  host::Json _format_response(host::Json data) override;

  host::Json _run(const ToolArguments& arguments);
  // `_run` with the run manager's blocking form added to the arguments (null when none), on a
  // worker thread.
  host::Task<host::Json> _arun(ToolArguments arguments,
                               std::shared_ptr<langchain_core::AsyncCallbackManagerForToolRun> run_manager);

 protected:
  langchain_core::ToolOutput _run(host::JsonObject args, const langchain_core::ToolRunContext& context) override;
  host::Task<langchain_core::ToolOutput> _arun(host::JsonObject args, langchain_core::ToolRunContext context) override;

 private:
  DuvoToolSettings settings_;
};

// Builds a connector-platform tool and runs its construction steps.
template <class T, class... Args>
std::shared_ptr<T> make_duvo_tool(Args&&... args) {
  auto tool = std::make_shared<T>(std::forward<Args>(args)...);
  tool->_construct();
  return tool;
}

}  // namespace tavren_agents::tools
