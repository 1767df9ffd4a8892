// A LangChain tool offered to an ADK agent: it declares the tool's name, description and
// argument schema, and a call runs the tool asynchronously with the model's arguments and answers
// with the tool's output value.
#pragma once

#include <string_view>

#include "platform/google_adk/function_tool.hpp"
#include "platform/langchain_core/base_tool.hpp"

namespace google_adk {

class LangchainTool : public BaseTool {
 public:
  // host::ValueError for a null tool.
  explicit LangchainTool(langchain_core::ToolPtr tool);

  std::string_view class_name() const noexcept override { return "LangchainTool"; }
  std::optional<FunctionDeclaration> _get_declaration() const override;
  host::Task<host::Json> run_async(host::JsonObject args) override;

  const langchain_core::ToolPtr tool;
};

}  // namespace google_adk
