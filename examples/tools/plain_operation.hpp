// A plain example operation described once, by its name, typed parameters and documentation
// text, so that an ADK function tool and an MCP tool made from it tell the model the same thing.
//
//   const PlainOperation& op = add_numbers_operation();
//   options.tools = {to_adk_function(op)};         // for a GoogleADKAgent
//   auto adk_tool = make_adk_function_tool(op);   // an ADK tool of its own
//   register_mcp_tool(server, op);                 // for an example MCP server
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/json.hpp"

#include "platform/google_adk/function_tool.hpp"

namespace mcp {
class FastMCP;
}

namespace tavren_agents::examples::tools {

struct OperationParameter {
  std::string name;
  // The type keywords of the parameter: {"type": "integer"}, {"enum": [...], "type": "string"}.
  host::JsonObject type;
};

struct PlainOperation {
  std::string name;
  std::string doc;
  // All required, in declaration order.
  std::vector<OperationParameter> parameters;
  // Runs the operation with the arguments as given (unchecked); its value is the result.
  std::function<host::Json(const host::JsonObject& arguments)> call;

  // {"type": "object", "properties": {...}, "required": [...]}: the parameters as the ADK
  // declares them.
  host::JsonObject parameters_schema() const;
  // The same with titles and the "<name>Arguments" title, as an MCP server lists it.
  host::JsonObject mcp_input_schema() const;
};

// The operation as a plain function for GoogleADKAgent's tool list (which names it by the
// provider's tool-name rules and wraps it as a function tool).
google_adk::Function to_adk_function(const PlainOperation& operation);

// The function tool bearing the operation's name, documentation text and parameters; it hands
// the model's arguments to the operation unchanged and returns its result.
std::shared_ptr<google_adk::FunctionTool> make_adk_function_tool(const PlainOperation& operation);

// Registers the operation as a tool of `server`. A text result is the tool's text; any other
// result is its JSON text (indented by 2) and, for a map, also the structured content. A
// failure becomes the server's error result.
void register_mcp_tool(::mcp::FastMCP& server, const PlainOperation& operation);

}  // namespace tavren_agents::examples::tools
