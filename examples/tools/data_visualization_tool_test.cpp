// The chart tool: what it extracts from each kind of source, its command updates, the chart's
// geometry, and the text chart that stands in without a drawing facility.
#include <gtest/gtest.h>

#include "examples/tools/artifact_test_support.hpp"
#include "examples/tools/data_visualization_tool.hpp"
#include "host/errors.hpp"

namespace tavren_agents::examples::tools {
namespace {

using host::Json;
using host::parse_json;
using imaging::Rgb;

using testing::kBlack;
using testing::kBlue;
using testing::kWhite;

TEST(DataVisualizerTool, ExtractsChartDataFromEachKindOfSource) {
  struct Case {
    Json source;
    std::string chart_data;
  };
  // The first two cases pin that labels are not trimmed to match the values. In the third, the
  // text and the boolean are skipped and the integer comes out as 1.0. "Aa a" lists the lower-case
  // letter first because its count of 2 outweighs the earlier A.
  const std::vector<Case> cases = {
      {parse_json(R"({"values":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]})"),
       R"({"values":[1,2,3,4,5,6,7,8,9,10],"labels":["Point 1","Point 2","Point 3","Point 4","Point 5","Point 6",)"
       R"("Point 7","Point 8","Point 9","Point 10","Point 11","Point 12","Point 13","Point 14","Point 15"]})"},
      {parse_json(R"({"values":[1,2,3],"labels":["a","b","c","d","e"]})"),
       R"({"values":[1,2,3],"labels":["a","b","c","d","e"]})"},
      {parse_json(R"({"x":1,"name":"n","y":2.5,"flag":true})"), R"({"values":[1.0,2.5],"labels":["x","y"]})"},
      {parse_json("[4,5.5]"), R"({"values":[4,5.5],"labels":["Point 1","Point 2"]})"},
      {parse_json("[]"), R"({"values":[],"labels":[]})"},
      {"hello world", R"({"values":[3,2,1,1,1,1,1],"labels":["l","o","h","e","w","r","d"]})"},
      {"Aa a", R"({"values":[2,1],"labels":["a","A"]})"},
      {parse_json(R"({"a":"x"})"), "{}"},
      {"", "{}"},
      {"!!! ???", "{}"},
      {42, "{}"},
      {parse_json(R"([1,"x"])"), "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(host::to_json_text(c.source));
    // Both sides are compared as JSON values, so spacing in the expected text does not matter.
    EXPECT_EQ(Json(DataVisualizerTool::_extract_chart_data(c.source)), parse_json(c.chart_data));
  }
  // The four b's stand at positions 101 to 104, past the 100 characters that are counted, so they
  // must leave no trace.
  const std::string long_text = std::string(100, 'a') + "bbbb";
  EXPECT_EQ(Json(DataVisualizerTool::_extract_chart_data(Json(long_text))), parse_json(R"({"values":[100],"labels":["a"]})"));
}

TEST(DataVisualizerTool, AnswersCommandsWithTheChartOrTheReason) {
  DataVisualizerTool tool;
  // With 10 and 20 the first value is the minimum and the second the maximum, which gives one flat
  // bar and one of full height for the pixel checks below.
  const auto chart = tool.visualize(parse_json(R"({"values":[10,20],"labels":["Jan","Feb"]})"), "bar", "Monthly Sales");
  EXPECT_EQ(chart.update.at("result"), "✅ Created bar chart 'Monthly Sales' with 2 data points");
  EXPECT_EQ(Json(chart.update.at("metadata")),
            parse_json(R"({"visualization":{"success":true,"chart_type":"bar","title":"Monthly Sales","data_points":2}})"));
  const auto& artifact = testing::only_artifact(chart.update);
  EXPECT_EQ(artifact.at("name"), "monthly_sales_bar.png");
  EXPECT_EQ(artifact.at("description"), "Bar chart: Monthly Sales");
  const imaging::Image image = testing::artifact_image(artifact);
  // The size is asserted so that the pixel reads below run only on an image that contains them.
  ASSERT_EQ(image.width(), 400);
  ASSERT_EQ(image.height(), 300);
  // Bar 1 spans x 42..208 with zero height; bar 2 spans x 212..378 from y 40 to 260.
  EXPECT_EQ(image.pixel(100, 260), kBlack);
  // This point lies 60 pixels above the baseline in the first bar's column, so white shows that
  // the bar has no height.
  EXPECT_EQ(image.pixel(100, 200), kWhite);
  EXPECT_EQ(image.pixel(212, 40), kBlack);
  EXPECT_EQ(image.pixel(300, 150), kBlue);
  // One pixel past the right edge at 378 must be background, which pins the inset of the last bar.
  EXPECT_EQ(image.pixel(379, 150), kWhite);

  struct Case {
    Json source;
    std::string result, error;
  };
  // The first two sources yield an empty record and the fixed message. The last two throw: "abc"
  // while extracting, and "x" only while drawing, since extraction checks that values is a list
  // but not what it holds.
  const std::vector<Case> failures = {
      {parse_json(R"({"a":"x"})"), "❌ Cannot create line chart: No valid data found", "No valid data found"},
      {Json(7), "❌ Cannot create line chart: No valid data found", "No valid data found"},
      {parse_json(R"({"values":"abc"})"), "❌ Error creating visualization: 'values' must be a list, got 'abc'",
       "'values' must be a list, got 'abc'"},
      {parse_json(R"({"values":[1,"x"]})"), "❌ Error creating visualization: not a number: 'x'", "not a number: 'x'"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.result);
    const auto command = tool.visualize(c.source, "line");
    // The whole update is compared, so an artifact sent along with an error would fail here too.
    EXPECT_EQ(Json(command.update), Json(host::JsonObject{{"result", c.result}, {"metadata", {{"error", c.error}}}}));
  }
  // An empty list counts as chartable, so the answer reports success with 0 points and the notice
  // is drawn on the image. The call also covers the default chart type and title.
  const auto empty = tool.visualize(parse_json("[]"));
  EXPECT_EQ(empty.update.at("result"), "✅ Created bar chart 'Chart' with 0 data points");
  const imaging::Image no_data = testing::artifact_image(testing::only_artifact(empty.update));
  bool red = false;
  // The notice starts at x 40, y 90, so the search covers that area. One reddish pixel is enough,
  // which leaves the exact glyph shapes open.
  for (int y = 88; y < 106 && !red; ++y)
    for (int x = 40; x < 160 && !red; ++x) red = no_data.pixel(x, y).r > 150 && no_data.pixel(x, y).g < 100;
  EXPECT_TRUE(red);
  // No values: the labels are never read, whatever they hold.
  const Json no_values = parse_json(R"({"values":[],"labels":null})");
  EXPECT_EQ(tool.visualize(no_values).update.at("result"), "✅ Created bar chart 'Chart' with 0 data points");
  // The null labels survive extraction, and the text chart must also stop at the empty values
  // before it reads them.
  EXPECT_EQ(DataVisualizerTool::_create_text_chart(DataVisualizerTool::_extract_chart_data(no_values), "bar", "T"),
            "=== T ===\nChart Type: bar\nData Points: 0\n\nNo data to display");
  // Through the tool layer: the schema, and a line chart of three values.
  const host::JsonObject args{{"data_source", host::JsonArray{1, 2, 3}}, {"chart_type", "line"}};
  // The title is left out here, so the call depends on the schema's default.
  const auto output = tool.invoke(args);
  ASSERT_NE(output.object_if<::langgraph::Command>(), nullptr);
  // Only the schema refuses "pie"; visualize called directly does not check the chart type.
  EXPECT_THROW(tool.invoke(host::JsonObject{{"data_source", 1}, {"chart_type", "pie"}}), host::ValidationError);
  // data_source is the one argument without a default, so an empty call must fail.
  EXPECT_THROW(tool.invoke(host::JsonObject{}), host::ValidationError);
}

TEST(DataVisualizerTool, SchemaTakesAnyDataSource) {
  // data_source must appear without a "type" entry, as that is what admits lists, records, text
  // and numbers alike.
  EXPECT_EQ(Json(chart_input_schema()),
            parse_json(R"x({"description":"Input schema for chart generation.","properties":{)x"
                       R"x("data_source":{"description":"Data to visualize (can be a reference like $tool_output.xyz)",)x"
                       R"x("title":"Data Source"},)x"
                       R"x("chart_type":{"default":"bar","description":"Type of chart to generate (bar or line).",)x"
                       R"x("pattern":"^(bar|line)$","title":"Chart Type","type":"string"},)x"
                       R"x("title":{"default":"Chart","description":"Title for the visualization","title":"Title",)x"
                       R"x("type":"string"}},"required":["data_source"],"title":"ChartInput","type":"object"})x"));
}

TEST(DataVisualizerTool, TextChartStandsInWithoutDrawing) {
  // The maximum is 100, so 50 fills trunc(50 / 100 * 20) = 10 blocks and 100 fills all 20.
  const auto data = DataVisualizerTool::_extract_chart_data(parse_json(R"({"values":[50,100],"labels":["Jan","Feb"]})"));
  std::string blocks10, blocks20;
  for (int i = 0; i < 10; ++i) blocks10 += "█";
  blocks20 = blocks10 + blocks10;
  // The ten spaces after the shorter bar show that padding counts characters; counting bytes would
  // add none, as ten blocks already take 30.
  EXPECT_EQ(DataVisualizerTool::_create_text_chart(data, "bar", "Sales"),
            "=== Sales ===\nChart Type: bar\nData Points: 2\n\n"
            "Jan        |" + blocks10 + "          | 50\n"
            "Feb        |" + blocks20 + "| 100");
  // The maximum is 0 here, so the rows skip the division and get empty bars, while the values are
  // still printed.
  const auto negative = DataVisualizerTool::_extract_chart_data(parse_json("[-1,0]"));
  EXPECT_EQ(DataVisualizerTool::_create_text_chart(negative, "line", "N"),
            "=== N ===\nChart Type: line\nData Points: 2\n\n"
            "Point 1    |                    | -1\nPoint 2    |                    | 0");

  // The checks above call the text chart directly and need no switch. From here on visualize has
  // to choose the fallback by itself.
  testing::WithoutDrawing without;
  DataVisualizerTool tool;
  const auto command = tool.visualize(parse_json(R"({"values":[50,100],"labels":["Jan","Feb"]})"), "bar", "Sales");
  const auto& artifact = testing::only_artifact(command.update);
  EXPECT_EQ(artifact.at("name"), "sales_bar.txt");
  EXPECT_EQ(artifact.at("mime_type"), "text/plain");
  // The artifact must hold exactly the text chart of the same data, matching its .txt name and
  // MIME type.
  EXPECT_EQ(testing::artifact_body(artifact), DataVisualizerTool::_create_text_chart(data, "bar", "Sales"));
}

}  // namespace
}  // namespace tavren_agents::examples::tools
