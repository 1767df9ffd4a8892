#include "tavren_agents/tools/base_duvo_tools.hpp"

#include "host/errors.hpp"
#include "host/task.hpp"

namespace tavren_agents::tools {

using host::Json;
using host::JsonObject;
using langchain_core::ToolOutput;

void BaseDuvoTool::_construct() { _init_duvo_connector(); }

void BaseDuvoTool::_init_duvo_connector() {
  _duvo_connector = std::make_shared<DUVOConnector>(settings_.api_base_url, settings_.api_key,
                                                    settings_.connector_options);
}

bool BaseDuvoTool::_check_duvo_availability() {
  if (!_duvo_connector) return false;
  // Without an organisation to ask about there is nothing to probe: a tool with a connector
  // counts as available.
  if (!settings_.probe_organization) return true;
  try {
    const JsonObject input{{"organization", *settings_.probe_organization}};
    const JsonObject result = _duvo_connector->execute_endpoint(value(Action::GITHUB),
                                                                value(GitHubEndpoint::LIST_PROJECTS), input);
    // A failed call is the connector's error result, whose "data" is empty.
    const Json& data = result.at("data");
    if (data.is_array()) return !data.get_array().empty();
    if (data.is_object()) return !data.get_object().empty();
    if (data.is_string()) return !data.get_string().empty();
    return false;  // a value without a length
  } catch (const std::exception&) {
    return false;
  }
}

Json BaseDuvoTool::_get_data_duvo(const ToolArguments&) { return JsonObject{{"output", "DUVO base tool worked!"}}; }

Json BaseDuvoTool::_get_data_fallback(const ToolArguments&) {
  return JsonObject{{"output", "DUVO Connector is unavailable."}};
}

Json BaseDuvoTool::_get_data(const ToolArguments& arguments) {
  if (_check_duvo_availability()) return _get_data_duvo(arguments);
  return _get_data_fallback(arguments);
}

Json BaseDuvoTool::_format_response(Json data) { return data; }

Json BaseDuvoTool::_run(const ToolArguments& arguments) { return _format_response(_get_data(arguments)); }

host::Task<Json> BaseDuvoTool::_arun(ToolArguments arguments,
                                     std::shared_ptr<langchain_core::AsyncCallbackManagerForToolRun> run_manager) {
  arguments.run_manager = run_manager ? run_manager->get_sync() : nullptr;
  // The blocking path runs on a worker thread rather than inline: a served agent's loop must not
  // wait on the platform's network calls.
  // A cancelled wait leaves the worker running: it holds a shared tool alive until it ends.
  std::shared_ptr<langchain_core::BaseTool> keep = weak_from_this().lock();
  const bool shared = keep != nullptr;
  auto work = [this, keep = std::move(keep), arguments = std::move(arguments)]() { return _run(arguments); };
  if (shared) co_return co_await host::to_thread(std::move(work));
  // Nothing keeps a tool that no std::shared_ptr owns: the call waits for its worker however often
  // it is cancelled, so that the tool is never freed under it, and then reports the cancellation.
  host::TaskHandle<Json> worker = host::create_task(host::to_thread(std::move(work)));
  std::exception_ptr cancelled;
  while (!worker.done()) {
    try {
      co_await worker.state()->wait(false);
    } catch (const host::CancelledError&) {
      cancelled = std::current_exception();
    }
  }
  if (cancelled) {
    worker.state()->mark_retrieved();
    std::rethrow_exception(cancelled);
  }
  co_return co_await worker.result();
}

ToolOutput BaseDuvoTool::_run(JsonObject args, const langchain_core::ToolRunContext&) {
  ToolArguments arguments;
  arguments.kwargs = std::move(args);
  return ToolOutput(_run(arguments));
}

host::Task<ToolOutput> BaseDuvoTool::_arun(JsonObject args, langchain_core::ToolRunContext context) {
  ToolArguments arguments;
  arguments.kwargs = std::move(args);
  Json result = co_await _arun(std::move(arguments), std::move(context.run_manager));
  co_return ToolOutput(std::move(result));
}

}  // namespace tavren_agents::tools
