// Tools for the examples.
//
// The example tools that example programs use most, under short names. Each name denotes the
// very thing it stands for: `weather_tool_langchain()` is the one shared weather tool object,
// `weather_tool_adk()` the get_weather operation as the plain function a GoogleADKAgent takes in
// its tools (the same tool as to_adk_function(get_weather_operation())), and the other three are
// tool classes (a program constructs its own tool from them). The other example tools are
// reached through their own headers.
#pragma once

#include <array>
#include <string_view>

#include "examples/tools/adk_weather_tool.hpp"
#include "examples/tools/langchain_weather_tool.hpp"
#include "examples/tools/langgraph_streaming_tool.hpp"
#include "examples/tools/serper_tool.hpp"
#include "examples/tools/time_tool.hpp"

namespace tavren_agents::examples::tools {

inline const std::shared_ptr<langchain_core::StructuredTool>& weather_tool_langchain() { return weather_tool(); }
inline google_adk::Function weather_tool_adk() { return to_adk_function(get_weather_operation()); }
using time_tool = TimeTool;
using google_serper_tool = MockGoogleSerperTool;
using langgraph_streaming_tool = LangGraphStreamingTool;

inline constexpr std::array<std::string_view, 5> EXPORTS = {
    "weather_tool_langchain", "weather_tool_adk", "time_tool", "google_serper_tool", "langgraph_streaming_tool"};

}  // namespace tavren_agents::examples::tools
