#include "platform/langchain_agents/loop_tools.hpp"

namespace langchain_agents {

namespace {

// Both properties are required because _run reads them with at(), which throws when a key is
// absent.
host::JsonObject invalid_tool_schema() {
  return host::JsonObject{
      {"type", "object"},
      {"properties",
       host::JsonObject{{"requested_tool_name", host::JsonObject{{"type", "string"}}},
                        {"available_tool_names",
                         host::JsonObject{{"type", "array"}, {"items", host::JsonObject{{"type", "string"}}}}}}},
      {"required", host::JsonArray{"requested_tool_name", "available_tool_names"}}};
}

}  // namespace

InvalidTool::InvalidTool()
    : BaseTool("invalid_tool", "Called when tool name is invalid. Suggests valid tool names.", invalid_tool_schema()) {}

// For "serch" with the tools search and calc the answer is "serch is not a valid tool, try one of
// [search, calc]."; without any tools the brackets are empty.
langchain_core::ToolOutput InvalidTool::_run(host::JsonObject args, const langchain_core::ToolRunContext&) {
  std::string names;
  for (const auto& name : args.at("available_tool_names").as_array()) {
    if (!names.empty()) names += ", ";
    names += std::string(name.as_string());
  }
  return std::string(args.at("requested_tool_name").as_string()) + " is not a valid tool, try one of [" + names + "].";
}

ExceptionTool::ExceptionTool()
    : BaseTool("_Exception", "Exception tool", langchain_core::make_args_schema({{"query", "string"}})) {}

langchain_core::ToolOutput ExceptionTool::_run(host::JsonObject args, const langchain_core::ToolRunContext&) {
  return host::Json(args.at("query"));
}

}  // namespace langchain_agents
