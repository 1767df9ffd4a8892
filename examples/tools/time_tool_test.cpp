// The time tool: formats, the zone codes of a naive time, and its reference chunk.
#include <gtest/gtest.h>

#include <regex>

#include "examples/tools/time_tool.hpp"
#include "examples/tools/tools.hpp"
//
#include "host/task.hpp"
#include "tavren_agents/agent/google_adk_agent.hpp"

namespace tavren_agents::examples::tools {
namespace {

using host::JsonObject;

// Goes through invoke on a fresh tool, so the schema's checks and defaults take part as well as
// the formatting.
std::string run_time_tool(JsonObject args) {
  TimeTool tool;
  return std::string(tool.invoke(args).value().as_string());
}

TEST(TimeTool, FormatsTheLocalTime) {
  struct Case {
    JsonObject args;
    std::string pattern;
  };
  // The clock cannot be fixed here, so the patterns check shape, not value. "%Z" must vanish
  // entirely, "[%z]" must keep its brackets, "100%%" must keep one percent sign, and an empty
  // format must not be replaced by the default.
  const std::vector<Case> cases = {
      {{}, R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d)"},
      {{{"datetime_format", "%Y"}}, R"(\d{4})"},
      {{{"datetime_format", "%Z"}}, ""},
      {{{"datetime_format", "[%z]"}}, R"(\[\])"},
      {{{"datetime_format", "%S.%f"}}, R"(\d\d\.\d{6})"},
      {{{"datetime_format", "100%%"}}, "100%"},
      {{{"datetime_format", ""}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // regex_match needs the whole text to fit, so the empty pattern accepts only empty output. On
    // failure the message runs the tool again and may show a slightly later time.
    EXPECT_TRUE(std::regex_match(run_time_tool(c.args), std::regex(c.pattern))) << run_time_tool(c.args);
  }
}

TEST(TimeTool, OffersItsOutputAsOneReferenceChunk) {
  TimeTool tool;
  EXPECT_TRUE(tool.save_output_history);
  const std::any returned = tool._format_agent_reference(langchain_core::ToolOutput("05/15/24 17:30:00"));
  // The pointer form of any_cast gives null for another type instead of throwing, so a changed
  // return type shows up in the assertion below.
  const auto* chunks = std::any_cast<std::vector<tavren_core::Chunk>>(&returned);
  ASSERT_NE(chunks, nullptr);
  // Must be an ASSERT, because the next lines index the first element.
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ(std::get<std::string>((*chunks)[0].content), "05/15/24 17:30:00");
  EXPECT_EQ(host::Json((*chunks)[0].metadata), host::Json(JsonObject{{"tool_name", "time_tool"}}));
  // Renaming after construction shows that the metadata follows the tool's current name rather
  // than a fixed one.
  tool.name = "clock";
  EXPECT_EQ(tool.reference_chunks("x")[0].metadata.at("tool_name"), "clock");
}

TEST(TimeTool, SchemaDescribesTheFormatCodes) {
  const JsonObject schema = time_tool_input_schema();
  const auto& field = schema.at("properties").at("datetime_format").as_object();
  EXPECT_EQ(field.at("default"), "%m/%d/%y %H:%M:%S");
  const std::string description(field.at("description").as_string());
  // Searching backwards from position 0 can match only at the start, so this is a prefix check. It
  // pins the leading line break and the eight-space indent.
  EXPECT_EQ(description.rfind("\n        Optional datetime format string. Default: '%m/%d/%y %H:%M:%S'\n\n", 0), 0u);
  // %X is the last code in the list, so the end of the text also shows that the loop reached it
  // and that the closing indent is there.
  EXPECT_TRUE(description.ends_with("        %X: Locale's time\n        "));
}

TEST(ExampleToolsPackage, ShortNamesDenoteTheToolsThemselves) {
  // Compares addresses: the short name must return the one shared object, not an equal copy.
  EXPECT_EQ(weather_tool_langchain().get(), weather_tool().get());
  // These short names are type aliases, so the parentheses construct a temporary tool, unlike the
  // function call above.
  EXPECT_EQ(time_tool().name, "time_tool");
  EXPECT_EQ(google_serper_tool().name, "google_serper");
  // Order counts in this comparison, so a new export must be added at the same place in both
  // lists.
  EXPECT_EQ(std::vector<std::string_view>(EXPORTS.begin(), EXPORTS.end()),
            (std::vector<std::string_view>{"weather_tool_langchain", "weather_tool_adk", "time_tool",
                                           "google_serper_tool", "langgraph_streaming_tool"}));
}

// Handed to an ADK agent, the short name is the get_weather tool: its name, its one parameter
// and its answers.
TEST(ExampleToolsPackage, AnAdkAgentTakesTheWeatherOperation) {
  agent::GoogleADKAgentOptions options;
  options.name = "WeatherAgent";
  options.instruction = "Tell the weather.";
  options.model = "gemini-2.0-flash";
  options.tools = {weather_tool_adk()};
  agent::GoogleADKAgent weather_agent(std::move(options));
  const auto tools = weather_agent.current_adk_tools();
  // Must hold before front() is used below, since calling it on an empty vector is undefined.
  ASSERT_EQ(tools.size(), 1u);
  const auto declaration = tools.front()->_get_declaration();
  ASSERT_TRUE(declaration.has_value());
  EXPECT_EQ(declaration->name, "get_weather");
  // With exactly one property, and that one being `location`, no further parameter can slip into
  // the declaration unnoticed.
  EXPECT_EQ(declaration->parameters.value().at("properties").as_object().size(), 1u);
  EXPECT_TRUE(declaration->parameters->at("properties").as_object().contains("location"));
  // run_async is asynchronous, so run_blocking drives it to its end and hands back the answer.
  const host::Json answer = host::run_blocking(tools.front()->run_async(host::JsonObject{{"location", "Tokyo"}}));
  // The expected value comes from a second, direct call, so the check holds only while get_weather
  // gives the same answer each time for the same place.
  EXPECT_EQ(answer, host::Json(get_weather("Tokyo")));
}

}  // namespace
}  // namespace tavren_agents::examples::tools
