// The example tiny-chart tool: a bar or line chart of at most 64 by 64 pixels, without text,
// answered as a graph command that carries the model's text, the PNG artifact and a "last_chart"
// metadata delta for the agent's state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/langchain_core/base_tool.hpp"
#include "platform/langgraph/command.hpp"

namespace tavren_agents::examples::tools {

// GraphCommandInput: `chart_type` ("bar" or "line"), `labels`, `values`, `title`, `width` and
// `height` (16..128, default 64), `image_name` ("chart").
host::JsonObject graph_command_input_schema();

// Generate a very small PNG chart and return it as a Command artifact.
class GraphArtifactCommandTool : public langchain_core::BaseTool {
 public:
  GraphArtifactCommandTool();

  std::string_view class_name() const noexcept override { return "GraphArtifactCommandTool"; }

  // Empty labels become A, B, C and empty values 10, 20, 15; lists of different lengths give the
  // "Invalid input" command, and so do values that are not finite ("Invalid input: values must be
  // finite numbers"). Sides are clamped into 16..64. Any type but "bar" draws a line.
  ::langgraph::Command generate(const std::string& chart_type = "bar", std::vector<std::string> labels = {},
                                std::vector<double> values = {}, const std::string& title = "Chart",
                                std::int64_t width = 64, std::int64_t height = 64,
                                const std::string& image_name = "chart") const;
  // The PNG, optimised. host::ImportError when drawing is not available.
  static std::string _render_tiny_chart(const std::string& chart_type, const std::vector<std::string>& labels,
                                        const std::vector<double>& values, int width, int height);

 protected:
  langchain_core::ToolOutput _run(host::JsonObject args, const langchain_core::ToolRunContext& context) override;
};

}  // namespace tavren_agents::examples::tools
