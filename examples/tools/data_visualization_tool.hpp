// The example chart tool: a bar or line chart of at most ten data points as a PNG artifact, the
// data given inline or, through the agent's "$tool_output.<call_id>" references, the output of
// an earlier call (a dataset record, say). It answers with a graph command: the chart, a short
// text and a "visualization" metadata delta; or an error text and an "error" delta. Without a
// drawing facility the chart is drawn as text and travels as a text file.
#pragma once

#include <string>

#include "platform/langchain_core/base_tool.hpp"
#include "platform/langgraph/command.hpp"

namespace tavren_agents::examples::tools {

// ChartInput: `data_source` (any value), `chart_type` ("bar" or "line"), `title` ("Chart").
host::JsonObject chart_input_schema();

// Tool that creates visualizations with automatic output storage.
class DataVisualizerTool : public langchain_core::BaseTool {
 public:
  DataVisualizerTool();

  std::string_view class_name() const noexcept override { return "DataVisualizerTool"; }

  ::langgraph::Command visualize(const host::Json& data_source, const std::string& chart_type = "bar",
                                 const std::string& title = "Chart") const;

  // {"values", "labels"}, or {} when nothing chartable is found.
  static host::JsonObject _extract_chart_data(const host::Json& data_source);
  // The PNG; host::TypeError for values that are not numbers.
  static std::string _create_chart_image(const host::JsonObject& chart_data, const std::string& chart_type,
                                         const std::string& title);
  // The UTF-8 text chart.
  static std::string _create_text_chart(const host::JsonObject& chart_data, const std::string& chart_type,
                                        const std::string& title);

 protected:
  langchain_core::ToolOutput _run(host::JsonObject args, const langchain_core::ToolRunContext& context) override;
};

}  // namespace tavren_agents::examples::tools
