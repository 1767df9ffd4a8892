// The Google ADK examples: their agents on "gemini-2.0-flash", their instructions (lines joined by
// a line break and eight spaces), and the MCP members' flow.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/task.hpp"
#include "tavren_agents/agent/google_adk_agent.hpp"

namespace tavren_agents::examples::run_frame {

inline constexpr std::string_view ADK_MODEL = "gemini-2.0-flash";

// The lines joined by a line break followed by eight spaces, with no final line break.
std::string indented_lines(std::initializer_list<std::string_view> lines);

std::shared_ptr<agent::GoogleADKAgent> make_adk_agent(std::string name, std::string instruction,
                                                      std::vector<agent::ADKToolInput> tools, int max_iterations,
                                                      std::vector<agent::GoogleADKAgentPtr> agents = {});

struct AdkMcpExample {
  std::string agent_name;
  std::string instruction;
  std::string mcp_config_name;
  std::string query;
  bool stream = false;
  // The SSE and stdio members frame the run: heading, query, running line (and "Streaming
  // response:"), then the closing line. Empty: the HTTP members, which print the bare result.
  std::string running_line;
  std::string closing_line;
};

// Builds the agent (max_iterations 5, no tools of its own), adds the configuration, runs the
// question once and prints as the member does. A run failure (an MCP server that cannot be
// reached included) is printed like an answer: the ADK agent reports it as result text.
int run_adk_mcp_program(AdkMcpExample example);

inline constexpr std::string_view ADK_BROWSING_INSTRUCTION =
    "You are a helpful assistant that can use playwright tools to browse the web.\n"
    "        If a user ask something, you try to answer it by browsing the web via playwright tools\n"
    "        Do not ask for clarification, just answer to the best of your ability using playwright tools.";
inline constexpr std::string_view ADK_WEATHER_INSTRUCTION =
    "You are a helpful assistant that can provide weather forecasts.\n"
    "        For weather, specify the day in lowercase (e.g., 'monday').";
inline constexpr std::string_view ADK_WEATHER_STREAM_INSTRUCTION =
    "You are a helpful assistant that can provide weather forecasts.\n"
    "        For weather, specify the day in lowercase (e.g., 'monday').\n"
    "        Explain your steps clearly for streaming demonstration.";

}  // namespace tavren_agents::examples::run_frame
