// The MCP examples of the graph agents: one agent without tools of its own, one shared MCP server
// configuration handed to add_mcp_server, fixed questions, and one of the output flows below.
// The agent connects to its servers on its first run, so a server that cannot be reached ends
// the program with the agent's MCP start-up error.
#pragma once

#include <string>
#include <vector>

#include "host/task.hpp"

namespace tavren_agents::examples::run_frame {

enum class GraphAgentKind { LangGraph, LangChain };

enum class McpOutputFlow {
  // Per question "Response: " and the answer (the LangGraph programs), with the question shown
  // first when `show_query` is set.
  RESPONSE_LINE,
  // Per question the answer alone, the separator line between two answers (the LangChain
  // programs).
  ANSWER_LINES,
  // The streamed text only, with nothing between two answers and no final line break.
  STREAMED_TEXT,
  // The streamed text, then the collected whole: after "Full response collected: " when
  // `show_query` is set (the LangGraph programs, which also show the question and "Streaming
  // response:" first), else right behind the streamed text (the LangChain programs).
  STREAMED_AND_COLLECTED,
};

struct GraphMcpExample {
  GraphAgentKind kind = GraphAgentKind::LangGraph;
  std::string agent_name;
  std::string instruction;
  // The name of the shared configuration (see environment.hpp).
  std::string mcp_config_name;
  std::vector<std::string> queries;
  McpOutputFlow flow = McpOutputFlow::RESPONSE_LINE;
  bool show_query = false;
  // Runs the stream under this thread id when it is not empty.
  std::string thread_id;
};

// The body of such a program's main coroutine.
host::Task<void> run_graph_mcp_example(GraphMcpExample example);
// The whole program: that body run to completion on a new event loop; the exit status.
int run_graph_mcp_program(GraphMcpExample example);

// The instruction of the weather questions over MCP.
inline constexpr std::string_view MCP_WEATHER_INSTRUCTION =
    "You are a helpful assistant that can provide weather forecasts.\n"
    "        For weather, specify the day in lowercase (e.g., 'monday').";
inline constexpr std::string_view MCP_WEATHER_QUERY = "What's the weather forecast for monday?";

}  // namespace tavren_agents::examples::run_frame
