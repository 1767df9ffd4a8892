// The example forecast operation that the example MCP servers serve: one sentence per day of a
// fixed week.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "examples/tools/plain_operation.hpp"

namespace tavren_agents::examples::tools {

// The lower-case day names, Monday first: the values the tool's `day` parameter accepts.
inline constexpr std::array<std::string_view, 7> DAY_OF_WEEK = {"monday", "tuesday",  "wednesday", "thursday",
                                                                "friday", "saturday", "sunday"};

inline constexpr std::string_view WEATHER_FORECAST_DESCRIPTION =
    "Get the weather forecast for a specific day of the week.\n"
    "\n"
    "Args:\n"
    "    day: The day of the week (monday, tuesday, wednesday, etc.)\n"
    "\n"
    "Returns:\n"
    "    str: A weather forecast message including conditions and temperature.";

// "Weather forecast for Monday: Sunny with temperatures between 28°C and 32°C". The day is
// matched exactly; any other text is a host::KeyError naming it.
std::string get_weather_forecast(std::string_view day);

// The operation with its one parameter `day`, whose type offers the seven DAY_OF_WEEK names:
// what the example MCP servers serve.
const PlainOperation& get_weather_forecast_operation();

}  // namespace tavren_agents::examples::tools
