// The tiny chart tool: the command's update, the clamped size, and the shapes at their pixels.
#include <gtest/gtest.h>

#include "examples/tools/artifact_test_support.hpp"
#include "examples/tools/langchain_graph_artifact_tool.hpp"
#include "host/errors.hpp"

namespace tavren_agents::examples::tools {
namespace {

using host::Json;
using host::JsonObject;
using imaging::Rgb;

using testing::kBlack;
using testing::kBlue;
using testing::kWhite;

constexpr Rgb kOrange{245, 133, 24};

// The reference points into `output`, so the tests hold the output in a named variable while they
// read the command.
const ::langgraph::Command& command_of(const langchain_core::ToolOutput& output) {
  const auto* command = output.object_if<::langgraph::Command>();
  if (command == nullptr) throw host::TypeError("not a command");
  return *command;
}

// The default values 10, 20 and 15 are scaled to the largest one over the 51 rows between y 5 and
// y 56: 20 reaches row 5, 10 gets half that height (row 31) and 15 three quarters (row 18).
TEST(GraphArtifactCommandTool, DefaultsDrawThreeBarsAt64Pixels) {
  GraphArtifactCommandTool tool;
  const auto output = tool.invoke(JsonObject{});
  const JsonObject& update = command_of(output).update;
  EXPECT_EQ(update.at("result"), "Generated tiny bar chart 'Chart' with 3 points as chart.png");
  EXPECT_EQ(Json(update.at("metadata")),
            host::parse_json(R"({"last_chart":{"name":"chart.png","chart_type":"bar","title":"Chart",)"
                             R"("num_points":3,"size":"64x64"}})"));
  const JsonObject& artifact = testing::only_artifact(update);
  EXPECT_EQ(artifact.at("name"), "chart.png");
  EXPECT_EQ(artifact.at("description"), "Tiny bar chart: Chart");
  const imaging::Image image = testing::artifact_image(artifact);
  ASSERT_EQ(image.width(), 64);
  // Boxes (9,31)-(19,56), (28,5)-(38,56), (46,18)-(56,56); axes along y 56 and x 5.
  EXPECT_EQ(image.pixel(9, 31), kBlue);
  // Sampled one row above the baseline, because row 56 belongs to the axis.
  EXPECT_EQ(image.pixel(19, 55), kBlue);
  // One pixel above the first bar, and one to its right, is still background, which pins both
  // edges.
  EXPECT_EQ(image.pixel(9, 30), kWhite);
  EXPECT_EQ(image.pixel(20, 40), kWhite);
  EXPECT_EQ(image.pixel(28, 5), kBlue);
  EXPECT_EQ(image.pixel(56, 18), kBlue);
  EXPECT_EQ(image.pixel(61, 56), kBlack);
  EXPECT_EQ(image.pixel(5, 5), kBlack);
  EXPECT_EQ(image.pixel(62, 56), kWhite);
}

TEST(GraphArtifactCommandTool, LineChartsSizesAndInvalidInput) {
  GraphArtifactCommandTool tool;
  const auto line = tool.generate("line");
  const imaging::Image image = testing::artifact_image(testing::only_artifact(line.update));
  // The points sit at the height of the bars' tops, y 31, 5 and 18, with x at the middle of each
  // bar (9 to 19 gives 14).
  for (auto [x, y] : {std::pair{14, 31}, {33, 5}, {51, 18}}) {
    EXPECT_EQ(image.pixel(x, y), kOrange) << x << "," << y;
  }

  struct Case {
    std::int64_t width;
    std::string size;
  };
  // The schema lets 128 and 65 through and the drawing limit then cuts both to 64; 16 is the lower
  // bound and 40 lies inside the range, so they stay as given.
  for (const Case& c : std::vector<Case>{{128, "64x16"}, {65, "64x16"}, {16, "16x16"}, {40, "40x16"}}) {
    const JsonObject args{{"width", c.width}, {"height", 16}};
    const auto output = tool.invoke(args);
    const auto& update = command_of(output).update;
    EXPECT_EQ(update.at("metadata").at("last_chart").at("size"), Json(c.size));
    // std::stoi stops at the "x", so "64x16" yields the width 64.
    EXPECT_EQ(testing::artifact_image(testing::only_artifact(update)).width(), std::stoi(c.size));
  }
  // One above the schema's maximum is rejected by validation, not clamped; so is a chart type
  // outside its choices.
  EXPECT_THROW(tool.invoke(JsonObject{{"width", 129}}), host::ValidationError);
  EXPECT_THROW(tool.invoke(JsonObject{{"chart_type", "pie"}}), host::ValidationError);

  // The empty labels are filled with A, B, C, so three labels meet two values; the update then
  // holds the message alone, without artifact or metadata.
  const auto invalid = tool.generate("bar", {}, {1.0, 2.0});
  EXPECT_EQ(Json(invalid.update), host::parse_json(R"({"result":"Invalid input: labels and values must be non-empty"})"));
  const auto one = tool.generate("line", {"x"}, {0.5});
  EXPECT_EQ(one.update.at("metadata").at("last_chart").at("num_points"), 1);
  // A negative value is drawn below the baseline without failing.
  EXPECT_NO_THROW(tool.generate("bar", {"a", "b"}, {-5.0, 5.0}));
}

TEST(GraphArtifactCommandTool, SchemaAsTheModelSeesIt) {
  const JsonObject schema = graph_command_input_schema();
  // Lists made fresh per call show no default and are not required.
  EXPECT_EQ(Json(schema.at("properties").at("labels")),
            host::parse_json(R"({"description":"Labels for categories","items":{"type":"string"},)"
                             R"("title":"Labels","type":"array"})"));
  EXPECT_EQ(Json(schema.at("properties").at("width")),
            host::parse_json(R"x({"default":64,"description":"Desired image width in px (will be clamped)",)x"
                             R"x("maximum":128,"minimum":16,"title":"Width","type":"integer"})x"));
  EXPECT_FALSE(schema.contains("required"));
  EXPECT_EQ(schema.at("title"), "GraphCommandInput");
}

}  // namespace
}  // namespace tavren_agents::examples::tools
