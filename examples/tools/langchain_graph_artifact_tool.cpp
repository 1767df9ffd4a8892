#include "examples/tools/langchain_graph_artifact_tool.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "examples/tools/command_output.hpp"
#include "examples/tools/input_schema.hpp"
#include "host/errors.hpp"
#include "platform/imaging/image.hpp"
#include "tavren_agents/a2a/types.hpp"
#include "tavren_agents/utils/artifact_helpers.hpp"

namespace tavren_agents::examples::tools {

namespace {

int clamp_side(std::int64_t side) { return static_cast<int>(std::max<std::int64_t>(16, std::min<std::int64_t>(64, side))); }

// Towards zero, as a pixel coordinate. A value far off the canvas stays far off it without
// leaving the range of int (which converting it as it is would do).
int truncated(double value) {
  constexpr double kFarOff = 1 << 24;
  return static_cast<int>(std::clamp(value, -kFarOff, kFarOff));
}

}  // namespace

host::JsonObject graph_command_input_schema() {
  return record_schema(
      "GraphCommandInput",
      "Input schema for a tiny bar/line chart artifact tool.\n\nNote: width/height are clamped to a small size to keep "
      "artifacts lightweight.",
      {{"chart_type", {{"pattern", "^(bar|line)$"}, {"type", "string"}}, "Type of chart to generate (bar or line).",
        host::Json("bar")},
       {"labels", string_list_type(), "Labels for categories", host::Json(host::JsonArray{"A", "B", "C"}), false},
       {"values", {{"items", {{"type", "number"}}}, {"type", "array"}}, "Values corresponding to labels",
        host::Json(host::JsonArray{10.0, 20.0, 15.0}), false},
       {"title", string_type(), "Chart title (metadata only)", host::Json("Chart")},
       {"width", integer_type(16, 128), "Desired image width in px (will be clamped)", host::Json(64)},
       {"height", integer_type(16, 128), "Desired image height in px (will be clamped)", host::Json(64)},
       {"image_name", string_type(), "Base filename (without extension)", host::Json("chart")}});
}

GraphArtifactCommandTool::GraphArtifactCommandTool()
    : BaseTool("graph_generator_command",
               "Generate a tiny bar/line chart and return a lightweight PNG artifact using Command.",
               graph_command_input_schema()) {}

std::string GraphArtifactCommandTool::_render_tiny_chart(const std::string& chart_type,
                                                         const std::vector<std::string>&,
                                                         const std::vector<double>& values, int width, int height) {
  if (!imaging::available()) throw host::ImportError("image drawing is not available");
  imaging::Image image("RGB", width, height, "white");
  imaging::Draw draw(image);
  const int margin_left = std::max(3, width / 12), margin_right = std::max(2, width / 20);
  const int margin_top = std::max(3, height / 12), margin_bottom = std::max(6, height / 8);
  const int plot_w = std::max(1, width - margin_left - margin_right);
  const int plot_h = std::max(1, height - margin_top - margin_bottom);
  const int x0 = margin_left, y0 = height - margin_bottom, x1 = width - margin_right, y1 = margin_top;
  const std::vector<imaging::Point> x_axis{{double(x0), double(y0)}, {double(x1), double(y0)}};
  const std::vector<imaging::Point> y_axis{{double(x0), double(y0)}, {double(x0), double(y1)}};
  draw.line(x_axis, "black");
  draw.line(y_axis, "black");

  double max_val = 1.0;
  for (double value : values) max_val = std::max(max_val, value);
  const int n = static_cast<int>(values.size());
  const double slot = static_cast<double>(plot_w) / std::max(n, 1);
  if (chart_type == "bar") {
    const int bar_w = std::max(1, truncated(slot * 0.6));
    for (int i = 0; i < n; ++i) {
      const int x_center = x0 + truncated((i + 0.5) * slot);
      const int bar_h = truncated(values[i] / max_val * plot_h);
      const imaging::Point top_left{double(x_center - bar_w / 2), double(y0 - bar_h)};
      const imaging::Point bottom_right{double(x_center + bar_w / 2), double(y0)};
      draw.rectangle(top_left, bottom_right, "#4C78A8");
    }
  } else {
    std::vector<imaging::Point> points;
    for (int i = 0; i < n; ++i)
      points.push_back({double(x0 + truncated((i + 0.5) * slot)), double(y0 - truncated(values[i] / max_val * plot_h))});
    if (points.size() >= 2) draw.line(points, "#F58518");
    for (const imaging::Point& p : points) draw.ellipse({p.x - 1, p.y - 1}, {p.x + 1, p.y + 1}, "#F58518");
  }
  return image.encode_png(true);
}

::langgraph::Command GraphArtifactCommandTool::generate(const std::string& chart_type, std::vector<std::string> labels,
                                                        std::vector<double> values, const std::string& title,
                                                        std::int64_t width, std::int64_t height,
                                                        const std::string& image_name) const {
  if (labels.empty()) labels = {"A", "B", "C"};
  if (values.empty()) values = {10.0, 20.0, 15.0};
  if (labels.size() != values.size()) {
    ::langgraph::Command invalid;
    invalid.update["result"] = "Invalid input: labels and values must be non-empty";
    return invalid;
  }
  // A value that is not finite has no place on the chart: a NaN, or an infinity over the largest
  // value (infinity too), gives a coordinate that is no number, which no pixel and no int holds.
  // The tool answers an invalid input, as for lists of different lengths, rather than hand such a
  // value to the drawing.
  if (!std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); })) {
    ::langgraph::Command invalid;
    invalid.update["result"] = "Invalid input: values must be finite numbers";
    return invalid;
  }
  const int img_w = clamp_side(width), img_h = clamp_side(height);
  const std::string png = _render_tiny_chart(chart_type, labels, values, img_w, img_h);
  const std::string file_name = image_name + ".png";
  const std::string result =
      fmt::format("Generated tiny {} chart '{}' with {} points as {}", chart_type, title, labels.size(), file_name);
  host::JsonObject last_chart{{"name", file_name},
                              {"chart_type", chart_type},
                              {"title", title},
                              {"num_points", labels.size()},
                              {"size", fmt::format("{}x{}", img_w, img_h)}};
  const host::Json metadata_delta(host::JsonObject{{"last_chart", std::move(last_chart)}});
  return utils::create_artifact_command(result, tavren_core::Bytes{png}, file_name,
                                        fmt::format("Tiny {} chart: {}", chart_type, title), a2a::MimeType::IMAGE_PNG,
                                        metadata_delta);
}

langchain_core::ToolOutput GraphArtifactCommandTool::_run(host::JsonObject args, const langchain_core::ToolRunContext&) {
  std::vector<std::string> labels;
  if (const host::Json* given = args.if_contains("labels"))
    for (const host::Json& label : given->as_array()) labels.emplace_back(label.as_string());
  std::vector<double> values;
  if (const host::Json* given = args.if_contains("values"))
    for (const host::Json& value : given->as_array()) values.push_back(value.to_number<double>());
  return command_output(generate(std::string(args.at("chart_type").as_string()), std::move(labels), std::move(values),
                                 std::string(args.at("title").as_string()), args.at("width").to_number<std::int64_t>(),
                                 args.at("height").to_number<std::int64_t>(),
                                 std::string(args.at("image_name").as_string())));
}

}  // namespace tavren_agents::examples::tools
