// The dataset tool: the three kinds, their sizes and ranges, and the schema's rules.
#include <gtest/gtest.h>

#include "examples/tools/data_generator_tool.hpp"
#include "host/errors.hpp"

namespace tavren_agents::examples::tools {
namespace {

using host::Json;
using host::JsonObject;

// The keys come out in the record's iteration order, so comparing the result with a vector also
// pins the order of the fields.
std::vector<std::string> keys(const JsonObject& record) {
  std::vector<std::string> out;
  for (const auto& entry : record) out.emplace_back(entry.key());
  return out;
}

TEST(DataGeneratorTool, KindsSizesAndRanges) {
  struct Case {
    JsonObject args;
    std::string title, units, first_label, last_label;
    std::size_t labels, values;
    std::int64_t low, high;
  };
  // Empty arguments must give five months of sales. A size of 20 yields 20 values but only 12
  // labels, because the month names end at Dec.
  const std::vector<Case> cases = {
      {{}, "Monthly Sales Data", "dollars", "Jan", "May", 5, 5, 1000, 5000},
      {{{"data_type", "sales"}, {"size", 20}}, "Monthly Sales Data", "dollars", "Jan", "Dec", 12, 20, 1000, 5000},
      {{{"data_type", "scores"}, {"size", 1}}, "Student Test Scores", "points", "Student 1", "Student 1", 1, 1, 60, 100},
      {{{"data_type", "growth"}, {"size", 6}}, "Quarterly Growth", "units", "Q1", "Q6", 6, 6, 1050, 1000 * 4},
  };
  DataGeneratorTool tool;
  EXPECT_TRUE(tool.store_final_output);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const JsonObject record = tool.invoke(c.args).value().as_object();
    EXPECT_EQ(keys(record), (std::vector<std::string>{"title", "labels", "values", "units"}));
    EXPECT_EQ(record.at("title"), Json(c.title));
    EXPECT_EQ(record.at("units"), Json(c.units));
    const auto& labels = record.at("labels").as_array();
    const auto& values = record.at("values").as_array();
    // The size checks are assertions because front() and back() below must not run on an empty
    // array.
    ASSERT_EQ(labels.size(), c.labels);
    ASSERT_EQ(values.size(), c.values);
    EXPECT_EQ(labels.front(), Json(c.first_label));
    EXPECT_EQ(labels.back(), Json(c.last_label));
    for (const Json& value : values) {
      EXPECT_GE(value.as_int64(), c.low);
      EXPECT_LE(value.as_int64(), c.high);
    }
  }
  const auto growth = DataGeneratorTool::generate("growth", 6).at("values").as_array();
  // Together with the low bound of 1050 above, this holds the first quarter between 1050 and 1250.
  EXPECT_LE(growth[0].as_int64(), 1250);
  // Each quarter must exceed the one before, which the range check alone would not notice.
  for (std::size_t i = 1; i < growth.size(); ++i) EXPECT_GT(growth[i].as_int64(), growth[i - 1].as_int64());
}

// invoke checks the arguments against the schema first, while the static generate skips that step.
// A size of 0 is therefore refused by the first and gives an empty value list in the second.
TEST(DataGeneratorTool, SchemaRefusesWhatDirectCallsAccept) {
  DataGeneratorTool tool;
  EXPECT_THROW(tool.invoke(JsonObject{{"size", 0}}), host::ValidationError);
  EXPECT_THROW(tool.invoke(JsonObject{{"data_type", "weather"}}), host::ValidationError);
  EXPECT_TRUE(DataGeneratorTool::generate("sales", 0).at("values").as_array().empty());
  // A kind that generate does not know falls through to the growth dataset instead of failing.
  EXPECT_EQ(DataGeneratorTool::generate("weather", 2).at("title"), "Quarterly Growth");
}

}  // namespace
}  // namespace tavren_agents::examples::tools
