/*
 * Turns a JSON value into a bar or line chart and wraps it in a graph command. The tool layer
 * enters at _run, which passes the arguments to visualize; that reduces the source to a record of
 * values and labels, draws it and attaches the bytes as an artifact. The picture and the text
 * chart read the same record, and the text chart takes over when imaging is unavailable. Malformed
 * data makes the helpers throw, and visualize turns those exceptions into an error command, so
 * only direct callers of the static methods see them.
 */
#include "examples/tools/data_visualization_tool.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "examples/tools/command_output.hpp"
#include "examples/tools/input_schema.hpp"
#include "examples/tools/number_text.hpp"
#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "host/unicode.hpp"
#include "platform/imaging/image.hpp"
#include "tavren_agents/a2a/types.hpp"
#include "tavren_agents/utils/artifact_helpers.hpp"

namespace tavren_agents::examples::tools {

namespace {

// The limit is applied while extracting; the drawing functions plot whatever number of values they
// are given.
constexpr std::size_t kMaxPoints = 10;
constexpr std::size_t MIN_POINTS_FOR_LINE = 2;
constexpr double kChartX = 40, kChartY = 40, kChartWidth = 340, kChartHeight = 220;
// Image y grows downwards, so the baseline is the bottom edge of the plot, 40 + 220 = 260, which
// leaves 40 pixels of the 300 for the bar labels.
constexpr double kBaseline = kChartY + kChartHeight;

host::JsonArray point_labels(std::size_t count) {
  host::JsonArray labels;
  for (std::size_t i = 1; i <= count; ++i) labels.emplace_back("Point " + std::to_string(i));
  return labels;
}

// The minimum keeps the end iterator inside the array when it holds fewer than count items.
host::JsonArray first(const host::JsonArray& items, std::size_t count) {
  return host::JsonArray(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(count, items.size())));
}

// The reference points into chart_data or at the shared empty array, so chart_data must outlive
// it. A missing key counts as an empty list, but a key that holds anything other than a list, null
// included, throws.
const host::JsonArray& entry_list(const host::JsonObject& chart_data, std::string_view key) {
  static const host::JsonArray empty;
  const host::Json* entry = chart_data.if_contains(key);
  if (entry == nullptr) return empty;
  if (!entry->is_array()) throw host::TypeError(fmt::format("'{}' must be a list, got {}", key, host::py_repr(*entry)));
  return entry->get_array();
}

std::string label_text(const host::Json& label) {
  return label.is_string() ? std::string(label.as_string()) : host::py_str(label);
}

// The width counts characters, not bytes: a block character takes three bytes in UTF-8, so ten
// blocks are 30 bytes but still get ten spaces to reach 20.
std::string pad_right(std::string text, std::size_t width) {
  const std::size_t length = host::utf8_length(text);
  if (length < width) text.append(width - length, ' ');
  return text;
}

// The value label of a line chart: rounded to one decimal, an integer staying whole.
std::string rounded_value_text(const host::Json& value) {
  if (value.is_int64() || value.is_uint64()) return number_text(value);
  return host::py_float_repr(round_to(number_value(value), 1));
}

// The first character upper case, the rest lower case, whatever the script.
std::string capitalized(std::string_view text) {
  // Cutting by character keeps a multi-byte first letter whole. The rest starts at the byte length
  // of the source letter, since its upper-case form may have another length.
  const std::string_view first = host::utf8_prefix(text, 1);
  return host::to_upper(first) + host::to_lower(text.substr(first.size()));
}

::langgraph::Command error_command(const std::string& result, const std::string& error) {
  ::langgraph::Command command;
  // The update carries no artifact, only the text and the reason.
  command.update["result"] = result;
  command.update["metadata"] = host::JsonObject{{"error", error}};
  return command;
}

}  // namespace

// data_source has neither a type nor a default, so it takes any value but must be present. The
// pattern is the only check on chart_type: the image code draws anything other than "bar" as a
// line.
host::JsonObject chart_input_schema() {
  return record_schema("ChartInput", "Input schema for chart generation.",
                       {{"data_source", {}, "Data to visualize (can be a reference like $tool_output.xyz)", {}},
                        {"chart_type", {{"pattern", "^(bar|line)$"}, {"type", "string"}},
                         "Type of chart to generate (bar or line).", host::Json("bar")},
                        {"title", string_type(), "Title for the visualization", host::Json("Chart")}});
}

DataVisualizerTool::DataVisualizerTool()
    : BaseTool("data_visualizer", "Create visual charts from data (supports tool output references)",
               chart_input_schema()) {}

// An empty record means that nothing could be charted. That differs from a record with an empty
// value list, which an empty array gives and which still becomes a chart saying there is no data.
host::JsonObject DataVisualizerTool::_extract_chart_data(const host::Json& data_source) {
  if (const host::JsonObject* record = data_source.if_object()) {
    if (const host::Json* values = record->if_contains("values")) {
      if (!values->is_array()) throw host::TypeError("'values' must be a list, got " + host::py_repr(*values));
      const host::Json* labels = record->if_contains("labels");
      // Only the values are cut to ten. Fifteen values without labels get fifteen generated ones,
      // and given labels pass through unchecked, so a wrong type there shows up only when
      // entry_list reads them.
      return {{"values", first(values->get_array(), kMaxPoints)},
              {"labels", labels ? *labels : host::Json(point_labels(values->get_array().size()))}};
    }
    host::JsonArray labels, numbers;
    for (const auto& entry : *record) {
      // The limit counts accepted numbers, so skipped entries use up none of the ten places.
      if (numbers.size() == kMaxPoints) break;
      if (!is_number(entry.value())) continue;
      labels.emplace_back(entry.key());
      numbers.emplace_back(number_value(entry.value()));
    }
    if (numbers.empty()) return {};
    return {{"values", std::move(numbers)}, {"labels", std::move(labels)}};
  }
  if (const host::JsonArray* list = data_source.if_array()) {
    // A single item that is not a number refuses the whole list, even past the tenth place,
    // because the check runs before the cut. An empty list passes and gives empty values.
    if (!std::all_of(list->begin(), list->end(), [](const host::Json& v) { return is_number(v); })) return {};
    host::JsonArray values = first(*list, kMaxPoints);
    // The count is taken first because values is moved from in the next statement.
    const std::size_t count = values.size();
    return {{"values", std::move(values)}, {"labels", point_labels(count)}};
  }
  if (const auto* text = data_source.if_string()) {
    // Text is charted by how often each letter or digit occurs in its first 100 characters.
    // Decoding makes a multi-byte letter count as one; upper and lower case stay apart.
    const std::u32string characters = host::utf8_decode(host::utf8_prefix(*text, 100));
    std::vector<std::pair<char32_t, std::int64_t>> counts;  // in order of first appearance
    for (char32_t c : characters) {
      if (!host::is_alnum(c)) continue;
      auto found = std::find_if(counts.begin(), counts.end(), [c](const auto& entry) { return entry.first == c; });
      if (found == counts.end())
        counts.emplace_back(c, 1);
      else
        ++found->second;
    }
    if (counts.empty()) return {};
    // The stable sort leaves equal counts in order of first appearance: "hello world" gives l 3, o
    // 2, then h, e, w, r, d with 1 each. It must come before the cut, so that the most frequent
    // characters survive.
    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (counts.size() > kMaxPoints) counts.resize(kMaxPoints);
    host::JsonArray labels, values;
    for (const auto& [character, count] : counts) {
      std::string label;
      host::utf8_append(label, character);
      labels.emplace_back(label);
      values.emplace_back(count);
    }
    return {{"values", std::move(values)}, {"labels", std::move(labels)}};
  }
  return {};
}

std::string DataVisualizerTool::_create_chart_image(const host::JsonObject& chart_data, const std::string& chart_type,
                                                    const std::string& title) {
  // The result may thus be text instead of PNG bytes, and nothing in it says which. A caller that
  // needs to know must ask imaging::available() itself, as visualize does.
  if (!imaging::available()) return _create_text_chart(chart_data, chart_type, title);
  imaging::Image image("RGB", 400, 300, "white");
  imaging::Draw draw(image);
  draw.text({10, 10}, host::utf8_prefix(title, 40), "black");
  const host::JsonArray& values = entry_list(chart_data, "values");
  if (values.empty()) {
    draw.text({kChartX, kChartY + 50}, "No data to visualize", "red");
    return image.encode_png();
  }
  // Read only when there is something to label.
  const host::JsonArray& labels = entry_list(chart_data, "labels");
  std::vector<double> numbers;
  for (const host::Json& value : values) numbers.push_back(number_value(value));
  const double max_val = *std::max_element(numbers.begin(), numbers.end());
  const double min_val = *std::min_element(numbers.begin(), numbers.end());
  // Equal values would make the range zero and the division below undefined; with 1.0 they all
  // land on the baseline.
  const double val_range = max_val == min_val ? 1.0 : max_val - min_val;
  // The smallest value sits on the baseline and the largest at the top: for 10 and 20, y is 260
  // and 40. Bar heights therefore show the distance from the minimum, not from zero.
  const auto y_of = [&](double value) { return kBaseline - (value - min_val) / val_range * kChartHeight; };

  if (chart_type == "bar") {
    // Whole-pixel widths keep the bars aligned: three values give floor(340 / 3) = 113.
    const double bar_width = std::floor(kChartWidth / static_cast<double>(numbers.size()));
    // Labels and values may differ in number, so drawing stops at the shorter list and a value
    // without a label gets no bar.
    const std::size_t pairs = std::min(labels.size(), numbers.size());
    for (std::size_t i = 0; i < pairs; ++i) {
      const double x = kChartX + static_cast<double>(i) * bar_width;
      // The inset of 2 on both sides leaves a gap of 4 between neighbours: with two bars, the
      // first ends at 208 and the second starts at 212.
      draw.rectangle({x + 2, y_of(numbers[i])}, {x + bar_width - 2, kBaseline}, "#4C78A8", "black");
      const std::string label(host::utf8_prefix(label_text(labels[i]), 8));
      draw.text({x + 2, kBaseline + 5}, label, "black");
    }
  } else {
    // n points have n - 1 gaps, so three values stand at x 40, 210 and 380. A single point would
    // divide by zero; its step is never used, as its index is 0.
    const double step = numbers.size() > 1 ? kChartWidth / static_cast<double>(numbers.size() - 1) : kChartWidth;
    std::vector<imaging::Point> points;
    for (std::size_t i = 0; i < numbers.size(); ++i)
      points.push_back({kChartX + static_cast<double>(i) * step, y_of(numbers[i])});
    // A lone point has nothing to connect to and gets just its marker and value.
    if (points.size() >= MIN_POINTS_FOR_LINE) draw.line(points, "#F58518", 2);
    for (std::size_t i = 0; i < points.size(); ++i) {
      const imaging::Point& p = points[i];
      draw.ellipse({p.x - 3, p.y - 3}, {p.x + 3, p.y + 3}, "#F58518", "black");
      // The original JSON value is passed, not the double, because only that still shows whether
      // it was an integer.
      draw.text({p.x - 10, p.y - 15}, rounded_value_text(values[i]), "black");
    }
  }
  return image.encode_png();
}

std::string DataVisualizerTool::_create_text_chart(const host::JsonObject& chart_data, const std::string& chart_type,
                                                   const std::string& title) {
  const host::JsonArray& values = entry_list(chart_data, "values");
  std::vector<std::string> lines = {"=== " + title + " ===", "Chart Type: " + chart_type,
                                    "Data Points: " + std::to_string(values.size()), ""};
  if (values.empty()) {
    lines.emplace_back("No data to display");
  } else {
    const host::JsonArray& labels = entry_list(chart_data, "labels");
    std::vector<double> numbers;
    for (const host::Json& value : values) numbers.push_back(number_value(value));
    const double max_val = *std::max_element(numbers.begin(), numbers.end());
    const std::size_t pairs = std::min(labels.size(), numbers.size());
    for (std::size_t i = 0; i < pairs; ++i) {
      // Unlike the image, the text bar measures from zero against the maximum: 50 with a maximum
      // of 100 gives trunc(0.5 * 20) = 10 blocks. A maximum of zero or less gives every row an
      // empty bar and avoids the division.
      const double length = max_val > 0 ? std::trunc(numbers[i] / max_val * 20) : 0;
      // A value so far below the largest that the ratio overflows has no bar length.
      if (!std::isfinite(length)) throw host::ValueError("cannot convert float infinity to integer");
      std::string bar;
      // The clamp turns a negative ratio into no blocks at all.
      for (int block = 0; block < static_cast<int>(std::clamp(length, 0.0, 20.0)); ++block) bar += "█";
      // Labels are cut and padded to ten characters, so that all bars start in the same column.
      lines.push_back(pad_right(std::string(host::utf8_prefix(label_text(labels[i]), 10)), 10) + " |" +
                      pad_right(bar, 20) + "| " + number_text(values[i]));
    }
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

::langgraph::Command DataVisualizerTool::visualize(const host::Json& data_source, const std::string& chart_type,
                                                   const std::string& title) const {
  try {
    const host::JsonObject chart_data = _extract_chart_data(data_source);
    if (chart_data.empty())
      return error_command("❌ Cannot create " + chart_type + " chart: No valid data found", "No valid data found");
    // The drawing call returns plain bytes, so this flag decides the file extension and MIME type
    // that must match them.
    const bool as_image = imaging::available();
    const std::string chart = _create_chart_image(chart_data, chart_type, title);
    // This counts the extracted values, so a source of fifteen values reports 10.
    const std::size_t points = entry_list(chart_data, "values").size();

    // "Monthly Sales" as a bar chart becomes monthly_sales_bar; spaces are the only characters
    // replaced.
    std::string base_name = host::to_lower(title);
    std::replace(base_name.begin(), base_name.end(), ' ', '_');
    base_name += "_" + chart_type;
    host::JsonObject visualization{
        {"success", true}, {"chart_type", chart_type}, {"title", title}, {"data_points", points}};
    const host::Json metadata(host::JsonObject{{"visualization", std::move(visualization)}});
    // A text chart is labelled as text, so that no client takes it for a picture.
    return utils::create_artifact_command(
        fmt::format("✅ Created {} chart '{}' with {} data points", chart_type, title, points),
        tavren_core::Bytes{chart}, base_name + (as_image ? ".png" : ".txt"),
        capitalized(chart_type) + " chart: " + title,
        as_image ? a2a::MimeType::IMAGE_PNG : a2a::MimeType::TEXT_PLAIN, metadata);
  } catch (const std::exception& error) {
    return error_command(std::string("❌ Error creating visualization: ") + error.what(), error.what());
  }
}

langchain_core::ToolOutput DataVisualizerTool::_run(host::JsonObject args, const langchain_core::ToolRunContext&) {
  // A missing source becomes null and ends in the "No valid data found" answer, while at() below
  // requires the chart type and title to be present; the schema has defaults for both.
  const host::Json* data_source = args.if_contains("data_source");
  return command_output(visualize(data_source ? *data_source : host::Json(), std::string(args.at("chart_type").as_string()),
                                  std::string(args.at("title").as_string())));
}

}  // namespace tavren_agents::examples::tools
