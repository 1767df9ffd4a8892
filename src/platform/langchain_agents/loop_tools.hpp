// The two tools the agent loop runs by itself: the answer for a tool name that does not exist,
// and the answer for a planning step whose output could not be read.
#pragma once

#include "platform/langchain_core/base_tool.hpp"

namespace langchain_agents {

// Input {"requested_tool_name": text, "available_tool_names": [text]}; answers
// "<name> is not a valid tool, try one of [a, b]."
class InvalidTool : public langchain_core::BaseTool {
 public:
  InvalidTool();
  std::string_view class_name() const noexcept override { return "InvalidTool"; }

 protected:
  langchain_core::ToolOutput _run(host::JsonObject args, const langchain_core::ToolRunContext& context) override;
};

// Answers its input ("query") unchanged.
class ExceptionTool : public langchain_core::BaseTool {
 public:
  ExceptionTool();
  std::string_view class_name() const noexcept override { return "ExceptionTool"; }

 protected:
  langchain_core::ToolOutput _run(host::JsonObject args, const langchain_core::ToolRunContext& context) override;
};

}  // namespace langchain_agents
