#include "examples/tools/weather_forecast_tool.hpp"

#include <fmt/format.h>

#include "host/errors.hpp"
#include "host/pyformat.hpp"

namespace tavren_agents::examples::tools {

namespace {

struct DailyWeather {
  std::string_view day;
  std::string_view condition;
  int temp_low;
  int temp_high;
};

constexpr std::array<DailyWeather, 7> kDailyWeather = {{
    {"monday", "sunny", 28, 32},
    {"tuesday", "partly cloudy", 25, 28},
    {"wednesday", "cloudy", 22, 25},
    {"thursday", "light rain", 20, 23},
    {"friday", "windy", 19, 24},
    {"saturday", "sunny", 27, 31},
    {"sunday", "partly cloudy", 24, 27},
}};

std::string ascii_capitalized(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace

std::string get_weather_forecast(std::string_view day) {
  for (const DailyWeather& entry : kDailyWeather) {
    if (entry.day == day)
      return fmt::format("Weather forecast for {}: {} with temperatures between {}°C and {}°C", ascii_capitalized(entry.day),
                         ascii_capitalized(entry.condition), entry.temp_low, entry.temp_high);
  }
  throw host::KeyError(host::py_repr_string(day));
}

const PlainOperation& get_weather_forecast_operation() {
  static const PlainOperation operation = [] {
    host::JsonArray days;
    for (std::string_view day : DAY_OF_WEEK) days.emplace_back(day);
    host::JsonObject day_type{{"enum", std::move(days)}, {"title", "DayOfWeek"}, {"type", "string"}};
    return PlainOperation{"get_weather_forecast", std::string(WEATHER_FORECAST_DESCRIPTION),
                          {{"day", std::move(day_type)}}, [](const host::JsonObject& arguments) -> host::Json {
                            const host::Json* day = arguments.if_contains("day");
                            if (day == nullptr || !day->is_string())
                              throw host::KeyError(day ? host::py_repr(*day) : "None");
                            return host::Json(get_weather_forecast(day->as_string()));
                          }};
  }();
  return operation;
}

}  // namespace tavren_agents::examples::tools
