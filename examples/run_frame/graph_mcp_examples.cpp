/*
 * Builds one graph agent, hands it one named MCP configuration and puts the questions to it in
 * order, each awaited before the next. The example's flow decides whether an answer comes whole
 * from arun or in pieces from arun_stream. The same agent serves all the questions, while the
 * keyword arguments are built anew for each run.
 */
#include "examples/run_frame/graph_mcp_examples.hpp"

#include "examples/run_frame/agents.hpp"
#include "examples/run_frame/environment.hpp"
#include "examples/run_frame/program.hpp"
#include "examples/run_frame/text_stream.hpp"
#include "tavren_agents/agent/langchain_agent.hpp"
#include "tavren_agents/agent/langgraph_agent.hpp"

namespace tavren_agents::examples::run_frame {

namespace {

// Returns the common base, so the code that runs the agent need not know which kind it has.
std::shared_ptr<agent::BaseLangGraphAgent> make_agent(const GraphMcpExample& example) {
  agent::AgentModel model = gpt41_chat_model(0.0);
  if (example.kind == GraphAgentKind::LangChain)
    return make_graph_agent<agent::LangChainAgent>(example.agent_name, example.instruction, std::move(model));
  return make_graph_agent<agent::LangGraphAgent>(example.agent_name, example.instruction, std::move(model));
}

host::JsonObject run_keywords(const GraphMcpExample& example) {
  host::JsonObject kwargs;
  // An empty id leaves the key out altogether; "t1" gives {"configurable": {"thread_id": "t1"}}.
  if (!example.thread_id.empty()) kwargs["configurable"] = host::JsonObject{{"thread_id", example.thread_id}};
  return kwargs;
}

}  // namespace

// The example is taken by value so that the coroutine frame owns it: `query` refers into it while
// a run is suspended.
host::Task<void> run_graph_mcp_example(GraphMcpExample example) {
  std::shared_ptr<agent::BaseLangGraphAgent> graph_agent = make_agent(example);
  graph_agent->add_mcp_server(mcp_config(example.mcp_config_name));
  for (std::size_t i = 0; i < example.queries.size(); ++i) {
    const std::string& query = example.queries[i];
    if (example.show_query) {
      print_line("");
      print_line("Query: " + query);
    }
    switch (example.flow) {
      case McpOutputFlow::RESPONSE_LINE:
      case McpOutputFlow::ANSWER_LINES: {
        // Printed ahead of every answer but the first, so three questions give two separators.
        if (example.flow == McpOutputFlow::ANSWER_LINES && i > 0) print_line(SEPARATOR);
        host::JsonObject kwargs = run_keywords(example);
        host::Json response = co_await graph_agent->arun(query, std::move(kwargs));
        const std::string prefix = example.flow == McpOutputFlow::RESPONSE_LINE ? "Response: " : "";
        print_line(prefix + output_text(response));
        break;
      }
      case McpOutputFlow::STREAMED_TEXT: {
        auto stream = graph_agent->arun_stream(query, run_keywords(example));
        co_await write_text_chunks(std::move(stream));
        break;
      }
      case McpOutputFlow::STREAMED_AND_COLLECTED: {
        if (example.show_query) print_line("Streaming response:");
        auto stream = graph_agent->arun_stream(query, run_keywords(example));
        std::string full_response = co_await write_text_chunks(std::move(stream));
        // The line break in front ends the line on which the streamed text stopped.
        print_line((example.show_query ? "\nFull response collected: " : "") + full_response);
        break;
      }
    }
  }
}

int run_graph_mcp_program(GraphMcpExample example) {
  // Capturing by reference holds because run_main returns only after the coroutine has finished.
  return run_main([&] { return run_graph_mcp_example(example); });
}

}  // namespace tavren_agents::examples::run_frame
