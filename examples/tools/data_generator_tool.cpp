#include "examples/tools/data_generator_tool.hpp"

#include <array>

#include "examples/tools/input_schema.hpp"
#include "examples/tools/random_source.hpp"
#include "host/errors.hpp"

namespace tavren_agents::examples::tools {

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

host::JsonObject dataset(std::string_view title, host::JsonArray labels, host::JsonArray values, std::string_view units) {
  return {{"title", title}, {"labels", std::move(labels)}, {"values", std::move(values)}, {"units", units}};
}

}  // namespace

host::JsonObject data_input_schema() {
  return record_schema("DataInput", "Input schema for data generation.",
                       {{"data_type", {{"enum", {"sales", "scores", "growth"}}, {"type", "string"}},
                         "Type of data to generate", host::Json("sales")},
                        {"size", integer_type(1, MAX_DATA_POINTS), "Number of data points", host::Json(5)}});
}

DataGeneratorTool::DataGeneratorTool()
    : BaseTool("data_generator", "Generate sample datasets (sales, scores, growth data)", data_input_schema()) {
  store_final_output = true;
}

host::JsonObject DataGeneratorTool::generate(std::string_view data_type, std::int64_t size) {
  if (size > MAX_DATA_POINTS)
    throw host::ValueError("size must be at most " + std::to_string(MAX_DATA_POINTS) + ", got " + std::to_string(size));
  host::JsonArray labels, values;
  if (data_type == "sales") {
    for (std::int64_t i = 0; i < size && i < 12; ++i) labels.emplace_back(kMonths[static_cast<std::size_t>(i)]);
    for (std::int64_t i = 0; i < size; ++i) values.emplace_back(random_source::randint(1000, 5000));
    return dataset("Monthly Sales Data", std::move(labels), std::move(values), "dollars");
  }
  if (data_type == "scores") {
    for (std::int64_t i = 1; i <= size; ++i) {
      labels.emplace_back("Student " + std::to_string(i));
      values.emplace_back(random_source::randint(60, 100));
    }
    return dataset("Student Test Scores", std::move(labels), std::move(values), "points");
  }
  double base = 1000;
  for (std::int64_t i = 1; i <= size; ++i) {
    labels.emplace_back("Q" + std::to_string(i));
    base *= random_source::uniform(1.05, 1.25);
    // 2^63: the first value an int64 cannot hold. Past it the conversion has no defined result,
    // so the dataset ends with an error rather than with a wrong number.
    if (!(base < 9223372036854775808.0))
      throw host::ValueError("Growth value of Q" + std::to_string(i) + " is beyond the range of the dataset's integers");
    values.emplace_back(static_cast<std::int64_t>(base));
  }
  return dataset("Quarterly Growth", std::move(labels), std::move(values), "units");
}

langchain_core::ToolOutput DataGeneratorTool::_run(host::JsonObject args, const langchain_core::ToolRunContext&) {
  return host::Json(generate(args.at("data_type").as_string(), args.at("size").to_number<std::int64_t>()));
}

}  // namespace tavren_agents::examples::tools
