// The example time tool: the host's current local date and time in a format the model may
// choose. It offers each answer as a reference chunk, which the ReAct agent adds to the run's
// references.
#pragma once

#include <any>
#include <string>
#include <string_view>
#include <vector>

#include "platform/langchain_core/base_tool.hpp"
#include "platform/tavren_core/chunk.hpp"

namespace tavren_agents::examples::tools {

inline constexpr std::string_view FORMAT_STRING = "%m/%d/%y %H:%M:%S";

// TimeToolInput: `datetime_format`, default FORMAT_STRING.
host::JsonObject time_tool_input_schema();

// The local wall-clock time in `datetime_format` (strftime codes, %f the microseconds). The value
// carries no zone, so %z and %Z give empty text.
std::string format_current_time(std::string_view datetime_format = FORMAT_STRING);

// Tool to get the current time.
class TimeTool : public langchain_core::BaseTool {
 public:
  TimeTool();

  std::string_view class_name() const noexcept override { return "TimeTool"; }

  bool has_format_agent_reference() const noexcept override { return true; }
  // A std::vector<tavren_core::Chunk> of one chunk: the output text, {"tool_name": name}.
  std::any _format_agent_reference(const langchain_core::ToolOutput& output) override;
  std::vector<tavren_core::Chunk> reference_chunks(std::string_view tool_output) const;

 protected:
  langchain_core::ToolOutput _run(host::JsonObject args, const langchain_core::ToolRunContext& context) override;
};

}  // namespace tavren_agents::examples::tools
