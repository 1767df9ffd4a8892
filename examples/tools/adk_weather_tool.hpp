// The example weather operation for Google ADK agents: `get_weather(location)` answers a record
// from a fixed six-city table. It reaches no network, so the same input always gives the same
// answer, and it never raises: a failure comes back as a record too.
#pragma once

#include <string_view>

#include "examples/tools/plain_operation.hpp"
#include "host/json.hpp"

namespace tavren_agents::examples::tools {

inline constexpr std::string_view GET_WEATHER_DOC =
    "Gets detailed weather information for a specified location.\n"
    "\n"
    "Args:\n"
    "    location: The name of the city to get weather for.\n"
    "\n"
    "Returns:\n"
    "    A dictionary containing:\n"
    "        - location: The requested location name\n"
    "        - weather: A dictionary with temperature, conditions, and humidity";

// {"temperature", "conditions", "humidity"} per city, title-cased names, in table order.
const host::JsonObject& WEATHER_DATA();

// The city is the part before the first comma, trimmed and title-cased:
//   found:     {"location": city, "weather": record}
//   not found: {"location": city, "weather": no-data record, "message": "Weather data not available for <as given>"}
//   failure:   {"location": as given, "error": "Error getting weather for <as given>: <why>", "weather": failure record}
// A location that is not text is such a failure.
host::JsonObject get_weather(const host::Json& location);

// The operation with its one text parameter `location`.
const PlainOperation& get_weather_operation();

namespace adk_weather_tool {
// The module's second name for the very same operation.
inline constexpr host::JsonObject (&weather_tool)(const host::Json&) = get_weather;
}  // namespace adk_weather_tool

}  // namespace tavren_agents::examples::tools
