#include "examples/tools/adk_weather_tool.hpp"

#include "examples/tools/langchain_weather_tool.hpp"
#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "host/unicode.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::examples::tools {

namespace {

host::Logger& adk_weather_tool_logger() {
  static host::Logger& instance =
      utils::LoggerManager::instance().get_logger("tavren_agents.examples.tools.adk_weather_tool");
  return instance;
}

host::JsonObject weather_record(std::string_view temperature, std::string_view conditions, std::string_view humidity) {
  return {{"temperature", temperature}, {"conditions", conditions}, {"humidity", humidity}};
}

}  // namespace

const host::JsonObject& WEATHER_DATA() {
  static const host::JsonObject table{
      {"Jakarta", weather_record("32°C", "Partly cloudy with high humidity", "78%")},
      {"Singapore", weather_record("30°C", "Scattered thunderstorms", "85%")},
      {"Tokyo", weather_record("25°C", "Clear skies", "65%")},
      {"London", weather_record("18°C", "Light rain", "82%")},
      {"New York", weather_record("22°C", "Sunny", "60%")},
      {"Sydney", weather_record("24°C", "Clear", "70%")},
  };
  return table;
}

host::JsonObject get_weather(const host::Json& location) {
  try {
    const auto* text = location.if_string();
    if (text == nullptr) throw host::TypeError("location must be text, got " + host::py_repr(location));
    const std::string_view given(*text);
    const std::string city = title_case(host::strip(given.substr(0, given.find(','))));
    if (const host::Json* record = WEATHER_DATA().if_contains(city)) {
      adk_weather_tool_logger().info("Found weather for {}: {}", city, host::py_repr(*record));
      return {{"location", city}, {"weather", *record}};
    }
    std::string message = "Weather data not available for " + std::string(given);
    adk_weather_tool_logger().warning("{}", message);
    return {{"location", city},
            {"weather", weather_record("Unknown", "No data available", "Unknown")},
            {"message", std::move(message)}};
  } catch (const std::exception& error) {
    const std::string as_given = location.is_string() ? std::string(location.as_string()) : host::py_str(location);
    std::string failure = "Error getting weather for " + as_given + ": " + error.what();
    adk_weather_tool_logger().error("{}", failure);
    return {{"location", location},
            {"error", std::move(failure)},
            {"weather", weather_record("Error", "Error retrieving data", "Error")}};
  }
}

const PlainOperation& get_weather_operation() {
  static const PlainOperation operation{
      "get_weather", std::string(GET_WEATHER_DOC), {{"location", {{"type", "string"}}}},
      [](const host::JsonObject& arguments) -> host::Json {
        const host::Json* location = arguments.if_contains("location");
        return get_weather(location ? *location : host::Json());
      }};
  return operation;
}

}  // namespace tavren_agents::examples::tools
