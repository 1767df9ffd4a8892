/*
 * Adapts one described operation to two tool hosts. Each host gets a parameter schema built from
 * the same list, and a callable that holds its own copy of the operation's function, so that
 * callable does not refer back to the PlainOperation. When a tool is called, the lambda starts a
 * coroutine that runs the function: the ADK path returns the value as it is, the MCP path turns it
 * into a tool result.
 */
#include "examples/tools/plain_operation.hpp"

#include "examples/tools/input_schema.hpp"
#include "host/pyformat.hpp"
#include "platform/google_adk/function_tool.hpp"
#include "platform/mcp/fast_mcp.hpp"

namespace tavren_agents::examples::tools {

namespace {

using Call = std::function<host::Json(const host::JsonObject&)>;

// The operation travels as a parameter, so it lives in the coroutine frame, not in the lambda
// that started it.
host::Task<host::Json> run_for_adk(Call call, host::JsonObject arguments) { co_return call(arguments); }

host::Task<::mcp::CallToolResult> run_for_mcp(Call call, host::JsonObject arguments) {
  host::Json value = call(arguments);
  // Text goes out as it stands; dumping it as JSON would put quotes around it.
  if (const auto* text = value.if_string()) co_return ::mcp::CallToolResult::text(std::string(*text));
  host::PyJsonOptions options;
  options.indent = 2;
  options.ensure_ascii = false;
  ::mcp::CallToolResult result = ::mcp::CallToolResult::text(host::py_json_dumps(value, options));
  // Every non-text value gets the text form, but a list or a number leaves structuredContent
  // untouched.
  if (const auto* object = value.if_object()) result.structuredContent = *object;
  co_return result;
}

}  // namespace

host::JsonObject PlainOperation::parameters_schema() const {
  host::JsonObject properties;
  host::JsonArray required;
  for (const OperationParameter& parameter : parameters) {
    // A name listed twice would keep one property, with the later type, yet appear twice in
    // "required".
    properties[parameter.name] = parameter.type;
    required.emplace_back(parameter.name);
  }
  host::JsonObject schema;
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  return schema;
}

host::JsonObject PlainOperation::mcp_input_schema() const {
  std::vector<SchemaField> fields;
  for (const OperationParameter& parameter : parameters) fields.push_back({parameter.name, parameter.type, {}, {}});
  return record_schema(name + "Arguments", std::nullopt, fields);
}

google_adk::Function to_adk_function(const PlainOperation& operation) {
  google_adk::Function function;
  function.name = operation.name;
  function.doc = operation.doc;
  function.parameters = operation.parameters_schema();
  function.call = [call = operation.call](host::JsonObject arguments) { return run_for_adk(call, std::move(arguments)); };
  return function;
}

std::shared_ptr<google_adk::FunctionTool> make_adk_function_tool(const PlainOperation& operation) {
  return std::make_shared<google_adk::FunctionTool>(to_adk_function(operation));
}

void register_mcp_tool(::mcp::FastMCP& server, const PlainOperation& operation) {
  server.tool(operation.name, operation.doc, operation.mcp_input_schema(),
              [call = operation.call](host::JsonObject arguments) { return run_for_mcp(call, std::move(arguments)); });
}

}  // namespace tavren_agents::examples::tools
