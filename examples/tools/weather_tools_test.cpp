// The fixed answers of the example weather tools, through the tool layer where the model meets it.
#include <gtest/gtest.h>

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
  EXPECT_EQ(title_case("new-york"), "New-York");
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

}  // namespace
}  // namespace tavren_agents::examples::tools
