// The weather agent of the LangChain and LangGraph weather servers, and what their cards share.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tavren_agents/agent/base_agent.hpp"

namespace tavren_agents::examples::frame {

// The name of the LangChain weather server's agent; the tool-configuration server's card bears it
// too. It stands here rather than in that server's own file because one program cannot take a
// constant from another: both include this header.
inline constexpr std::string_view LANGCHAIN_WEATHER_SERVER_AGENT_NAME = "Weather Agent LangChain";

// The weather instruction over two lines, the second indented by eight blanks.
inline constexpr std::string_view WEATHER_INSTRUCTION =
    "You are a weather agent that provides weather information for cities.\n"
    "        Always use the weather_tool for looking up weather data. Format your responses clearly and "
    "professionally.";

inline constexpr std::string_view WEATHER_CARD_DESCRIPTION = "A weather agent that provides weather information for cities";

// A LangChainAgent named `name` on `model` with the weather instruction and the weather tool.
std::shared_ptr<agent::BaseAgent> langchain_weather_agent(std::string name, agent::AgentModel model);

}  // namespace tavren_agents::examples::frame

namespace tavren_agents::examples::frame {

// What differs between the weather servers that serve langchain_weather_agent.
struct WeatherServer {
  std::string_view program;
  std::string_view agent_name;
  std::string_view help = "Runs the LangChain Weather A2A server.";
  std::string_view card_description = WEATHER_CARD_DESCRIPTION;
};

// The main of such a server on port 8001 (the model is made once the command line is read).
int langchain_weather_server_main(int argc, char** argv, const WeatherServer& server,
                                  const std::function<agent::AgentModel()>& model);

}  // namespace tavren_agents::examples::frame
