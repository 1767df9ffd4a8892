/*
 * Answers weather questions from a fixed table and offers the lookup as a structured tool. The
 * tool's callback hands its `city` argument to the lookup, which trims and title-cases it so that
 * input in another case still meets the table's keys. An unknown city is an ordinary answer with a
 * logged warning, not an exception. The tool object and the logger reference are set up on first
 * use and kept for the rest of the run.
 */
#include "examples/tools/langchain_weather_tool.hpp"

#include <array>
#include <utility>

#include "host/json.hpp"
#include "host/unicode.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::examples::tools {

namespace {

host::Logger& langchain_weather_tool_logger() {
  static host::Logger& instance =
      utils::LoggerManager::instance().get_logger("tavren_agents.examples.tools.langchain_weather_tool");
  return instance;
}

// The keys must be in the form title_case gives, or the exact comparison in the lookup can never
// match them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kCityWeather = {{
    {"Jakarta", "32°C, Partly cloudy with high humidity"},
    {"Singapore", "30°C, Scattered thunderstorms"},
    {"Tokyo", "25°C, Clear skies"},
    {"London", "18°C, Light rain"},
    {"New York", "22°C, Sunny"},
}};

constexpr std::string_view kDescription =
    "Gets the weather for a specified city.\n"
    "\n"
    "Args:\n"
    "    city: The name of the city to get weather for.\n"
    "\n"
    "Returns:\n"
    "    A string describing the weather conditions.";

host::JsonObject input_schema() {
  host::JsonObject city;
  city["title"] = "City";
  city["type"] = "string";
  host::JsonObject properties;
  properties["city"] = std::move(city);
  host::JsonObject schema;
  schema["description"] = "Schema for weather tool input.";
  schema["properties"] = std::move(properties);
  schema["required"] = host::JsonArray{"city"};
  schema["title"] = "WeatherToolInputSchema";
  schema["type"] = "object";
  return schema;
}

}  // namespace

std::string title_case(std::string_view text) {
  // A letter is a character with case: one that upper- and lower-casing tell apart.
  std::string out;
  out.reserve(text.size());
  bool after_letter = false;
  for (char32_t code_point : host::utf8_decode(text)) {
    if (code_point < 0x80) {
      // ASCII, what city names mostly are, without a string per character.
      const char c = static_cast<char>(code_point);
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      // ASCII cases differ only in bit 0x20: 'N' | 0x20 is 'n', and 'n' & ~0x20 is 'N'.
      out += !letter ? c : after_letter ? static_cast<char>(c | 0x20) : static_cast<char>(c & ~0x20);
      after_letter = letter;
      continue;
    }
    std::string piece;
    host::utf8_append(piece, code_point);
    std::string lower = host::to_lower(piece);
    std::string upper = host::to_upper(piece);
    // 'ü' and 'Ü' differ, so this counts as a letter; a character without case passes unchanged
    // and makes the next letter upper case.
    const bool letter = lower != upper;
    out += !letter ? piece : after_letter ? lower : upper;
    after_letter = letter;
  }
  return out;
}

std::string lookup_city_weather(std::string_view city) {
  // Trimming is done here because title_case keeps spaces: " new york " becomes "New York".
  const std::string name = title_case(host::strip(city));
  for (const auto& [known, weather] : kCityWeather) {
    if (known == name) {
      langchain_weather_tool_logger().info("Found weather for {}: {}", name, weather);
      return std::string(weather);
    }
  }
  std::string missing = "Weather data not available for " + std::string(city);
  langchain_weather_tool_logger().warning("{}", missing);
  return missing;
}

const std::shared_ptr<langchain_core::StructuredTool>& weather_tool() {
  static const std::shared_ptr<langchain_core::StructuredTool> tool = langchain_core::tool(
      "weather_tool", std::string(kDescription), input_schema(),
      [](host::JsonObject args) { return lookup_city_weather(args.at("city").as_string()); });
  return tool;
}

}  // namespace tavren_agents::examples::tools
