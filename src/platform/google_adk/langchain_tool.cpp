#include "platform/google_adk/langchain_tool.hpp"

#include "host/errors.hpp"

namespace google_adk {

namespace {

const langchain_core::ToolPtr& checked_tool(const langchain_core::ToolPtr& tool) {
  if (!tool) throw host::ValueError("LangchainTool needs a tool");
  return tool;
}

}  // namespace

// Each argument checks the tool itself: the order in which they are evaluated is unspecified.
LangchainTool::LangchainTool(langchain_core::ToolPtr tool_)
    : BaseTool(checked_tool(tool_)->name, checked_tool(tool_)->description), tool(std::move(tool_)) {}

std::optional<FunctionDeclaration> LangchainTool::_get_declaration() const {
  return FunctionDeclaration{name, description, tool->parameters_schema()};
}

host::Task<host::Json> LangchainTool::run_async(host::JsonObject args) {
  host::Json input(std::move(args));
  langchain_core::RunnableConfig config;
  langchain_core::ToolOutput output = co_await tool->ainvoke(std::move(input), std::move(config));
  co_return output.value();
}

}  // namespace google_adk
