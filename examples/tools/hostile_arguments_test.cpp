// Arguments a model may send to the dataset and chart tools that no sane chart needs: huge
// sizes, values beyond what the arithmetic can hold. Each gives the tool's error answer or a
// chart, never undefined behaviour (the sanitizer build checks) or an allocation without end.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "examples/tools/artifact_test_support.hpp"
#include "examples/tools/data_generator_tool.hpp"
#include "examples/tools/data_visualization_tool.hpp"
#include "examples/tools/langchain_graph_artifact_tool.hpp"
#include "host/errors.hpp"

namespace tavren_agents::examples::tools {
namespace {

using host::Json;
using host::JsonArray;
using host::JsonObject;

constexpr double kHuge = std::numeric_limits<double>::max();
constexpr double kTiny = std::numeric_limits<double>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(HostileArguments, DatasetSizesAndGrowthBeyondTheIntegers) {
  DataGeneratorTool tool;
  struct Case {
    const char* what;
    JsonObject args;
    const char* outcome;  // "dataset", "validation" or "value"
  };
  const std::vector<Case> cases = {
      {"largest size", {{"data_type", "scores"}, {"size", MAX_DATA_POINTS}}, "dataset"},
      {"size past the bound", {{"data_type", "sales"}, {"size", MAX_DATA_POINTS + 1}}, "validation"},
      {"enormous size", {{"data_type", "scores"}, {"size", std::int64_t{1} << 62}}, "validation"},
      // A thousand quarters of growth outgrow a 64-bit integer long before the end.
      {"growth at the bound", {{"data_type", "growth"}, {"size", MAX_DATA_POINTS}}, "value"},
      {"growth that fits", {{"data_type", "growth"}, {"size", 100}}, "dataset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string outcome = c.outcome;
    if (outcome == "dataset") {
      EXPECT_EQ(tool.invoke(c.args).value().at("values").as_array().size(),
                static_cast<std::size_t>(c.args.at("size").as_int64()));
    } else if (outcome == "validation") {
      EXPECT_THROW(tool.invoke(c.args), host::ValidationError);
    } else {
      EXPECT_THROW(tool.invoke(c.args), host::ValueError);
    }
  }
  // Called directly, past the schema, the bound still holds.
  EXPECT_THROW(DataGeneratorTool::generate("scores", std::int64_t{1} << 40), host::ValueError);
}

TEST(HostileArguments, ChartsOfValuesFarBelowTheRest) {
  struct Case {
    const char* what;
    std::vector<double> values;
    bool text_drawn;  // else the visualiser's error answer
  };
  // The tiny chart refuses only values that are not finite; the text chart also those whose bar
  // length overflows.
  const std::vector<Case> cases = {
      {"large negative", {-1e300, 1.0}, true},
      {"largest both ways", {-kHuge, kHuge}, true},
      {"largest negative", {-kHuge, 1.0}, false},
      {"overflowing ratio", {-kHuge, kTiny}, false},
      {"infinite", {-kInf, 1.0}, false},
  };
  GraphArtifactCommandTool tiny;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> labels(c.values.size(), "x");
    JsonArray values;
    for (double v : c.values) values.emplace_back(v);
    const JsonObject source{{"values", values}, {"labels", JsonArray(c.values.size(), Json("x"))}};
    const JsonObject data = DataVisualizerTool::_extract_chart_data(Json(source));

    const auto command = tiny.generate("bar", labels, c.values);
    const bool finite = std::isfinite(c.values[0]);
    EXPECT_EQ(command.update.contains("artifacts"), finite);
    if (!finite) {
      EXPECT_EQ(command.update.at("result"), Json("Invalid input: values must be finite numbers"));
    }
    EXPECT_TRUE(tiny.generate("line", labels, c.values).update.contains("artifacts") == finite);

    if (c.text_drawn) {
      const std::string chart = DataVisualizerTool::_create_text_chart(data, "bar", "T");
      EXPECT_NE(chart.find("x          |                    | "), std::string::npos) << chart;
    } else {
      EXPECT_THROW(DataVisualizerTool::_create_text_chart(data, "bar", "T"), host::ValueError);
      testing::WithoutDrawing without;
      const auto answer = DataVisualizerTool().visualize(Json(source), "bar", "T");
      EXPECT_EQ(std::string(answer.update.at("result").as_string()).rfind("❌ Error creating visualization: ", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace tavren_agents::examples::tools
