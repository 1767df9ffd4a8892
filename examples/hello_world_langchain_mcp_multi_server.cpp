// Example showing LangChain agent with MCP tools integration using multiple MCP servers.
//
// `mcp_multi_server` names three servers: the random-name server (examples/mcp_name, SSE on port
// 8123) and a browser-automation server (streamable HTTP on port 8931), both running already, and
// the time server, which the agent starts itself over stdio: run the program from the build
// directory that holds examples/ (see mcp_configs/README.md).
#include <array>
#include <string_view>

#include "examples/run_frame/agents.hpp"
#include "examples/run_frame/environment.hpp"
#include "examples/run_frame/program.hpp"
#include "tavren_agents/agent/langchain_agent.hpp"

using namespace tavren_agents;
using namespace tavren_agents::examples::run_frame;

namespace {

constexpr std::array<std::string_view, 3> QUERIES = {
    "Generate a random name for me using your tool", "what is the time now?",
    "Browse me latest paper about self supervised learning from HuggingFace or Google Scholar"};

// Demonstrates the LangChainAgent with MCP tools via multiple MCP servers.
host::Task<void> main_coroutine() {
  auto langchain_agent = make_graph_agent<agent::LangChainAgent>(
      "langchain_mcp_example",
      "You are a helpful assistant that has access to multiple tools via MCP server.\n"
      "You will try your best to use the tools to answer the user's question. \n"
      "Do not ask the user if you would like to do something.\n"
      "Just do it to the best of your ability to answer the user's question.",
      gpt41_chat_model(std::nullopt));
  langchain_agent->add_mcp_server(mcp_config("mcp_multi_server"));
  for (std::string_view text : QUERIES) {
    std::string query(text);
    host::JsonObject kwargs;
    host::Json response = co_await langchain_agent->arun(std::move(query), std::move(kwargs));
    print_line(output_text(response));
    print_line(SEPARATOR);
  }
}

}  // namespace

int main() { return run_main(main_coroutine); }
