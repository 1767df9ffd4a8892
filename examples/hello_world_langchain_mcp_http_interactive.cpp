// Interactive example showing LangChain agent with MCP tools integration using Streamable HTTP
// transport.
//
// A command-line chat (commands /help and /exit at "You: ") with a LangChainAgent that uses the
// tools of one hosted MCP server, reached over HTTPS with the bearer token of TEST_HF_TOKEN (also
// read from the nearest ".env" file, whose values win). Set HOSTED_MCP_URL below to your server's
// streamable-HTTP endpoint (TAVREN_EXAMPLE_HOSTED_MCP_URL, when set, stands in for it).
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "examples/frame/example_program.hpp"
#include "examples/run_frame/agents.hpp"
#include "examples/run_frame/command_chat.hpp"
#include "examples/run_frame/program.hpp"
#include "tavren_agents/agent/langchain_agent.hpp"
#include "tavren_agents/utils/env_loader.hpp"

using namespace tavren_agents;
using namespace tavren_agents::examples::run_frame;

namespace {

constexpr std::string_view HOSTED_MCP_URL = "https://mcp.example.com/mcp";

// Prints available commands and their descriptions.
void print_help() {
  print_line(
      "\nAvailable commands:\n"
      "  /help    Show this help message\n"
      "  /exit    Quit the chat\n"
      "Type anything else to chat with the assistant.\n");
}

// Construct MCP configuration from environment variables.
// Raises host::RuntimeError when a required variable is missing or empty.
host::JsonObject build_mcp_config_from_env() {
  const char* token = std::getenv("TEST_HF_TOKEN");
  std::vector<std::string> missing;
  if (token == nullptr || *token == '\0') missing.emplace_back("TEST_HF_TOKEN");
  if (!missing.empty()) {
    std::string names;
    for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
    throw host::RuntimeError("Missing required environment variables for MCP configuration: " + names +
                             ". Please set them before running the example.");
  }
  host::JsonObject server{{"url", examples::frame::example_setting("TAVREN_EXAMPLE_HOSTED_MCP_URL", HOSTED_MCP_URL)},
                          {"transport", "http"},
                          {"headers", {{"Authorization", std::string("Bearer ") + token}}}};
  return {{"mcp_server", std::move(server)}};
}

// Runs the interactive LangChainAgent with MCP tools via Streamable HTTP transport.
host::Task<void> main_coroutine() {
  print_line("Welcome to the Interactive LangChain MCP HTTP Example!");
  print_line("🎯 Demonstrating MCP tools integration with HTTP transport:");
  print_line("  • Web browsing capabilities via Playwright tools");
  print_line("");
  print_line("Type your message, or type /help to show available commands, or /exit to quit.");
  auto langchain_agent = make_graph_agent<agent::LangChainAgent>("interactive_langchain_mcp_example",
                                                                 std::string(CHAT_SYSTEM_PROMPT), "openai/gpt-4.1");
  langchain_agent->add_mcp_server(build_mcp_config_from_env());
  host::JsonArray history = start_history();
  while (true) {
    const std::string text = read_prompted_line("You: ");
    const std::string command = command_word(text);
    if (command == "/help") {
      print_help();
      continue;
    }
    if (command == "/exit") {
      print_line("Goodbye!");
      break;
    }
    if (text.empty()) continue;
    // An error with an empty text is still an error, and still reported.
    std::optional<std::string> error;
    try {
      append_human_message(history, text);
      host::JsonObject kwargs{{"messages", earlier_messages(history)}};
      host::Json result = co_await langchain_agent->arun(text, std::move(kwargs));
      const std::string answer = answer_content(result);
      append_ai_message(history, answer);
      print_line("Agent: " + answer);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (error) print_line("Error: " + *error);
  }
}

}  // namespace

int main() {
  utils::load_local_env();
  return run_main(main_coroutine);
}
