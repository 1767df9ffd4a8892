/*
 * Turns the platform's list of tool descriptions into tool objects that call the platform when
 * run. The generator fetches the list through its connector, checks each entry and builds one tool
 * from it, and a running tool passes its arguments on as the endpoint's input. Tools hold copies
 * of the generator's connector, so they share its loops and connections and can outlive the
 * generator.
 */
#include "platform/duvo_connectors/tool_generator.hpp"

#include "host/blocking_loops.hpp"

namespace duvo_connectors {

using host::Json;
using host::JsonObject;
using langchain_core::ToolOutput;

DuvoEndpointTool::DuvoEndpointTool(DuvoConnector connector, std::string app_name, std::string endpoint,
                                   std::string name, std::string description,
                                   std::optional<JsonObject> args_schema)
    : langchain_core::BaseTool(std::move(name), std::move(description), std::move(args_schema)),
      connector_(std::move(connector)),
      app_name_(std::move(app_name)),
      endpoint_(std::move(endpoint)) {}

ToolOutput DuvoEndpointTool::_run(JsonObject args, const langchain_core::ToolRunContext&) {
  // Blocks until the answer is there; the call's details (status and attempts) are dropped, as in
  // the awaited form.
  return Json(connector_.execute(app_name_, endpoint_, MAX_ATTEMPTS, args).first);
}

host::Task<ToolOutput> DuvoEndpointTool::_arun(JsonObject args, langchain_core::ToolRunContext) {
  DuvoConnector connector = connector_;  // the tool may be dropped while the call runs
  auto [response, details] = co_await connector.aexecute(app_name_, endpoint_, MAX_ATTEMPTS, std::move(args));
  co_return ToolOutput(Json(std::move(response)));
}

DUVOConnectorToolGenerator::DUVOConnectorToolGenerator(std::string api_base_url, std::string api_key,
                                                       std::string app_name)
    : DUVOConnectorToolGenerator(std::move(api_base_url), std::move(api_key), std::move(app_name),
                                 ConnectorOptions{}) {}

DUVOConnectorToolGenerator::DUVOConnectorToolGenerator(std::string api_base_url, std::string api_key,
                                                       std::string app_name, ConnectorOptions options)
    : connector_(std::move(api_base_url), std::move(api_key), options), app_name_(std::move(app_name)) {}

namespace {

// An absent or null member gives the fallback, an empty text is returned as it is, and any other
// type is an error. The error carries 200 because the listing itself was answered with success.
std::string text_field(const JsonObject& spec, std::string_view key, const std::string& fallback) {
  const Json* value = spec.if_contains(key);
  if (!value || value->is_null()) return fallback;
  if (!value->is_string()) throw DuvoApiError("DUVO tool description has a non-text \"" + std::string(key) + "\"", 200);
  return std::string(value->get_string());
}

}  // namespace

host::Task<std::vector<langchain_core::ToolPtr>> DUVOConnectorToolGenerator::agenerate_tools() const {
  // The coroutine keeps copies, so the generator may go away while the listing is awaited.
  DuvoConnector connector = connector_;
  std::string app = app_name_;
  host::JsonArray specs = co_await connector.alist_tools(app);
  std::vector<langchain_core::ToolPtr> tools;
  for (const Json& item : specs) {
    // One bad entry fails the whole generation; tools made before it are dropped.
    if (!item.is_object()) throw DuvoApiError("DUVO tool description is not an object", 200);
    const JsonObject& spec = item.get_object();
    std::string name = text_field(spec, "name", "");
    if (name.empty()) throw DuvoApiError("DUVO tool description has no name", 200);
    // An entry with only the name "get_users" gets the endpoint "get_users".
    std::string endpoint = text_field(spec, "endpoint", name);
    std::string description = text_field(spec, "description", "");
    std::optional<JsonObject> schema;
    // Without parameters the schema stays unset, which is not the same as an empty object.
    if (const Json* parameters = spec.if_contains("parameters"); parameters && !parameters->is_null()) {
      if (!parameters->is_object()) throw DuvoApiError("DUVO tool '" + name + "' has non-object parameters", 200);
      schema = parameters->get_object();
    }
    tools.push_back(std::make_shared<DuvoEndpointTool>(connector, app, std::move(endpoint), std::move(name),
                                                       std::move(description), std::move(schema)));
  }
  co_return tools;
}

std::vector<langchain_core::ToolPtr> DUVOConnectorToolGenerator::generate_tools() const {
  // These are the loops that blocking tool runs use too, so the listing's connection can serve
  // them.
  return connector_.blocking_loops().run(agenerate_tools());
}

}  // namespace duvo_connectors
