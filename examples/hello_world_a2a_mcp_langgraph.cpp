// One agent with two kinds of outside tools: the SSE weather MCP server (port 8000) and the stock
// A2A agent (port 8002), each tried once. Needs OPENAI_API_KEY.
// (EXAMPLE_DISCOVERY_URL, when set, replaces the discovery URL http://localhost:8002, and
// EXAMPLE_MCP_SSE_URL the MCP server's http://localhost:8000/sse.)
#include <cstdio>
#include <cstdlib>

#include "examples/frame/example_agents.hpp"
#include "examples/frame/example_client.hpp"
#include "examples/frame/example_program.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/pyformat.hpp"

namespace {

using namespace tavren_agents;
namespace frame = examples::frame;

// Gives one agent access to an MCP server and an A2A server, then tries out whichever of them
// connected. create_agent returns the agent with two flags, both false; each connect function sets
// its flag by returning true or false instead of throwing. main_coroutine runs the test that
// belongs to each true flag and stops early with exit status 1 if both are false. Exceptions
// caught inside a test are printed there, while one from create_agent is printed and rethrown.
constexpr int A2A_SERVER_PORT = 8002;
// test_stock_agent compares tool names with this text exactly, so the registered agent has to show
// up as a tool of this very name for the stock query to run.
constexpr std::string_view A2A_AGENT_NAME = "StockAgent";
constexpr int MCP_SERVER_PORT = 8000;
constexpr std::string_view MCP_AGENT_NAME = "weather_tools";
constexpr std::string_view MODEL_NAME = "gpt-4.1";

// A line with an empty line above it.
void print_after_blank(const std::string& text) { frame::print_line("\n" + text); }

// Turns a null from getenv into an empty string, since a std::string must not be built from a null
// pointer. An unset key and a key set to nothing therefore look the same to create_agent.
std::string openai_api_key() {
  const char* key = std::getenv("OPENAI_API_KEY");
  return key ? key : "";
}

// Checks the key before it creates the model, so a missing key ends the run with a clear
// ValueError before either server is tried. The flags start as false and are overwritten by the
// connect functions.
std::pair<std::shared_ptr<agent::LangGraphAgent>, host::JsonObject> create_agent() {
  if (openai_api_key().empty()) throw host::ValueError("OPENAI_API_KEY environment variable not set");
  print_after_blank("Creating LangGraphAgent...");
  langchain_core::ChatModelPtr model =
      frame::chat_openai(std::string(MODEL_NAME), {.temperature = 0, .api_key = openai_api_key()});
  auto agent = frame::make_agent<agent::LangGraphAgent>(
      "IntegrationAgent",
      "You are a helpful assistant that can use various tools.\n"
      "        For stock-related queries (price, news, etc.), use the StockAgent tool.\n"
      "        For weather-related queries, use the get_weather_forecast tool.\n"
      "        Choose the appropriate tool based on the user's request.",
      model);
  return {agent, host::JsonObject{{"mcp", false}, {"a2a", false}}};
}

// Returns true when add_mcp_server comes back without throwing. A std::exception is printed and
// becomes false, so the A2A server still gets its turn.
bool connect_to_mcp_server(agent::LangGraphAgent& agent) {
  try {
    print_after_blank("Connecting to MCP server on port " + std::to_string(MCP_SERVER_PORT) + "...");
    // EXAMPLE_MCP_SSE_URL stands in for it where tests run the MCP server on a port of their
    // choosing.
    const std::string url = "http://localhost:" + std::to_string(MCP_SERVER_PORT) + "/sse";
    host::JsonObject server{{"url", frame::example_setting("EXAMPLE_MCP_SSE_URL", url)},
                            {"transport", "sse"},
                            {"api_key", ""}};
    // The outer key is the server's name and the inner object its settings, giving the shape
    // {"weather_tools": {"url": ..., "transport": "sse", ...}}.
    agent.add_mcp_server(host::JsonObject{{MCP_AGENT_NAME, std::move(server)}});
    frame::print_line("✅ Successfully connected to MCP server: " + std::string(MCP_AGENT_NAME));
    return true;
  } catch (const std::exception& e) {
    frame::print_line(std::string("⚠️ Failed to connect to MCP server: ") + e.what());
    frame::print_line("Continuing without MCP tools...");
    return false;
  }
}

// False covers two cases, an empty discovery result and a caught exception; true means that
// register_a2a_agents returned.
bool connect_to_a2a_server(agent::LangGraphAgent& agent) {
  try {
    print_after_blank("Connecting to A2A server on port " + std::to_string(A2A_SERVER_PORT) + "...");
    frame::print_line("Discovering A2A agents...");
    std::vector<::a2a::AgentCard> cards = frame::discover_local_agents(A2A_SERVER_PORT);
    frame::print_line("Discovered " + std::to_string(cards.size()) + " A2A agents");
    if (cards.empty()) {
      frame::print_line("⚠️ No A2A agents discovered");
      return false;
    }
    frame::print_line("Registering A2A agent: " + cards.front().name);
    // The whole list is moved into the agent, so the first card's name has to be printed before
    // this call.
    agent.register_a2a_agents(std::move(cards));
    frame::print_line("✅ Successfully registered A2A agent");
    return true;
  } catch (const std::exception& e) {
    frame::print_line(std::string("⚠️ Failed to connect to A2A server: ") + e.what());
    frame::print_line("Continuing without A2A tools...");
    return false;
  }
}

// Sends the question to the agent as a whole, leaving the choice of tool to its model, unlike
// test_stock_agent, which calls its tool directly.
host::Task<void> test_mcp_weather_tool(std::shared_ptr<agent::LangGraphAgent> agent) {
  print_after_blank("=== Testing MCP Weather Tool ===");
  std::string query = "What's the weather forecast for tomorrow in London?";
  print_after_blank("Query: " + query);
  std::optional<std::string> failure;
  try {
    host::JsonObject no_options;
    host::Json result = co_await agent->arun(std::move(query), std::move(no_options));
    // The pointer is null both when the result is not an object and when it has no "output" key;
    // either way "No output" is printed. Otherwise it points into result, which must stay alive
    // while it is used.
    const host::Json* output = result.is_object() ? result.as_object().if_contains("output") : nullptr;
    frame::print_line("✅ Response: " + (output ? host::py_str(*output) : std::string("No output")));
  } catch (const std::exception& e) {
    frame::note_caught_error(e);
    failure = e.what();
  }
  if (failure) frame::print_line("❌ Error testing MCP weather tool: " + *failure);
}

// Finds the tool by name and invokes it without going through the agent's model. If no tool
// matches, the test ends with a warning and no exception.
host::Task<void> test_stock_agent(std::shared_ptr<agent::LangGraphAgent> agent) {
  print_after_blank("=== Testing Stock Agent ===");
  langchain_core::ToolPtr stock_tool;
  for (const auto& tool : agent->resolved_tools)
    if (tool->name == A2A_AGENT_NAME) {
      stock_tool = tool;
      break;
    }
  if (!stock_tool) {
    frame::print_line("⚠️ StockAgent tool not found in agent's tools");
    co_return;
  }
  print_after_blank("Query: What is the current stock price of AAPL?");
  std::optional<std::string> failure;
  std::string report;
  try {
    host::Json input = host::JsonObject{{"query", "Get current stock price for AAPL"}};
    langchain_core::ToolOutput result = co_await stock_tool->ainvoke(std::move(input));
    frame::print_line("✅ Response: " + host::py_str(result.value()));
  } catch (const std::exception& e) {
    frame::note_caught_error(e);
    failure = e.what();
    // Has to be built inside the handler: once the handler is left, std::current_exception no
    // longer refers to this error. The text goes to stderr further down, after the short message.
    report = host::format_exception_text(std::current_exception());
  }
  if (!failure) co_return;
  frame::print_line("❌ Error testing Stock Agent: " + *failure);
  std::fprintf(stderr, "%s\n", report.c_str());
}

// The program's asynchronous main (C++ keeps the name `main` for the entry). `exit_status`
// becomes 1 when neither server could be reached: the program then ends at once, without its tests.
host::Task<void> main_coroutine(int& exit_status) {
  std::optional<std::string> failure;
  std::exception_ptr error;
  try {
    auto [agent, connections] = create_agent();
    connections["mcp"] = connect_to_mcp_server(*agent);
    connections["a2a"] = connect_to_a2a_server(*agent);
    if (!connections["mcp"].as_bool() && !connections["a2a"].as_bool()) {
      frame::print_line("❌ Error: Could not connect to any servers. Exiting...");
      exit_status = 1;
      co_return;
    }
    if (connections["mcp"].as_bool()) {
      co_await test_mcp_weather_tool(agent);
    } else {
      print_after_blank("Skipping MCP weather tool tests - MCP server not connected");
    }
    if (connections["a2a"].as_bool()) {
      co_await test_stock_agent(agent);
    } else {
      print_after_blank("Skipping Stock Agent tests - A2A server not connected");
    }
  } catch (const std::exception& e) {
    failure = e.what();
    // Keeps the exception object alive beyond the handler, so that the rethrow at the end passes
    // on the original type and not just the message.
    error = std::current_exception();
  }
  if (!failure) co_return;
  print_after_blank("Error: " + *failure);
  std::rethrow_exception(error);
}

}  // namespace

int main() {
  int exit_status = 0;
  // exit_status lives in main, so the reference held by the coroutine is valid throughout this
  // call. A nonzero status from the runner takes precedence; a runner status of 0 with an
  // exit_status of 1 gives 1.
  const int status = frame::run_async_example_program([&] { return main_coroutine(exit_status); });
  return status != 0 ? status : exit_status;
}
