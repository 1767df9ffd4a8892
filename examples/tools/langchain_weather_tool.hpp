// The example weather tool for graph agents: "weather_tool", one text argument `city`, fixed
// answers for five cities. It reaches no network, so agents built on it answer the same way
// every time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/langchain_core/structured_tool.hpp"

namespace tavren_agents::examples::tools {

// The city title-cased after trimming: a letter (any character with case) that starts the text
// or follows a non-letter becomes upper case, every other letter lower case ("new-york" ->
// "New-York", "über" -> "Über").
std::string title_case(std::string_view text);

// The tool's answer for `city`: the weather text, or "Weather data not available for <city>"
// with the city as received.
std::string lookup_city_weather(std::string_view city);

// The one shared tool object.
const std::shared_ptr<langchain_core::StructuredTool>& weather_tool();

}  // namespace tavren_agents::examples::tools
