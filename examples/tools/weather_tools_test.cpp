// The fixed answers of the example weather tools, through the tool layer where the model meets it.
#include <gtest/gtest.h>

#include "examples/tools/adk_weather_tool.hpp"
#include "examples/tools/langchain_weather_tool.hpp"
#include "examples/tools/weather_forecast_tool.hpp"
#include "host/errors.hpp"

namespace tavren_agents::examples::tools {
namespace {

TEST(WeatherToolTest, LooksCitiesUpAfterTrimmingAndTitleCasing) {
  struct Case {
    std::string city, answer;
  };
  const std::vector<Case> cases = {
      {"  tokyo ", "25°C, Clear skies"},
      {"NEW YORK", "22°C, Sunny"},
      {"Sydney", "Weather data not available for Sydney"},
      {"Jakarta, Indonesia", "Weather data not available for Jakarta, Indonesia"},
      {" paris ", "Weather data not available for  paris "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.city);
    host::JsonObject args;
    args["city"] = c.city;
    langchain_core::ToolOutput output = weather_tool()->invoke(args);
    EXPECT_EQ(std::string(output.value().as_string()), c.answer);
  }
  // Title case over every script, not only ASCII letters.
  const std::pair<const char*, const char*> titles[] = {
      {"new-york", "New-York"}, {"münchen", "München"}, {"MÜNCHEN", "München"}, {"über see", "Über See"},
      {"ÅLESUND", "Ålesund"},   {"são paulo", "São Paulo"}, {"ΑΘΉΝΑ", "Αθήνα"},  {"o'hare 2nd", "O'Hare 2Nd"}};
  for (const auto& [given, expected] : titles) EXPECT_EQ(title_case(given), expected) << given;
}

TEST(WeatherToolTest, ModelSeesNameSchemaAndDescription) {
  EXPECT_EQ(weather_tool()->name, "weather_tool");
  EXPECT_EQ(weather_tool()->description.rfind("Gets the weather for a specified city.", 0), 0u);
  host::JsonObject no_city;
  EXPECT_ANY_THROW(weather_tool()->invoke(no_city));
}

TEST(WeatherForecastTest, OneSentencePerDayAndExactDayNames) {
  EXPECT_EQ(get_weather_forecast("friday"), "Weather forecast for Friday: Windy with temperatures between 19°C and 24°C");
  EXPECT_EQ(get_weather_forecast("sunday"),
            "Weather forecast for Sunday: Partly cloudy with temperatures between 24°C and 27°C");
  EXPECT_THROW(get_weather_forecast("Monday"), host::KeyError);
}

TEST(AdkWeatherTest, CutsAtTheCommaAndAnswersARecordForEveryInput) {
  struct Case {
    host::Json location;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {" new york , usa",
       R"({"location":"New York","weather":{"temperature":"22°C","conditions":"Sunny","humidity":"60%"}})"},
      {"sydney", R"({"location":"Sydney","weather":{"temperature":"24°C","conditions":"Clear","humidity":"70%"}})"},
      {"PARIS",
       R"({"location":"Paris","weather":{"temperature":"Unknown","conditions":"No data available","humidity":"Unknown"},)"
       R"("message":"Weather data not available for PARIS"})"},
      {"",
       R"({"location":"","weather":{"temperature":"Unknown","conditions":"No data available","humidity":"Unknown"},)"
       R"("message":"Weather data not available for "})"},
      {42,
       R"({"location":42,"error":"Error getting weather for 42: location must be text, got 42",)"
       R"("weather":{"temperature":"Error","conditions":"Error retrieving data","humidity":"Error"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(host::to_json_text(c.location));
    EXPECT_EQ(host::to_json_text(get_weather(c.location)), host::to_json_text(host::parse_json(c.expected)));
  }
  // Both names denote one operation, and the operation form calls it.
  EXPECT_EQ(&adk_weather_tool::weather_tool, &get_weather);
  EXPECT_EQ(get_weather_operation().call(host::JsonObject{{"location", "London"}}).at("location"), "London");
}

TEST(WeatherForecastTest, TheOperationOffersTheSevenDayNames) {
  const PlainOperation& operation = get_weather_forecast_operation();
  EXPECT_EQ(operation.name, "get_weather_forecast");
  const host::Json schema(operation.parameters_schema());
  const host::Json* days = host::find_path(schema, {"properties", "day", "enum"});
  ASSERT_NE(days, nullptr);
  EXPECT_EQ(days->as_array().size(), 7u);
  EXPECT_EQ(operation.call(host::JsonObject{{"day", "monday"}}),
            host::Json("Weather forecast for Monday: Sunny with temperatures between 28°C and 32°C"));
}

}  // namespace
}  // namespace tavren_agents::examples::tools
