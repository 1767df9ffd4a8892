/*
 * Builds Google ADK agents and runs one question through an agent that has an MCP configuration
 * attached. The program entry hands a coroutine to run_main; the coroutine builds the agent, adds
 * the configuration, then either streams the answer or awaits it whole.
 */
#include "examples/run_frame/adk_examples.hpp"

#include "examples/run_frame/environment.hpp"
#include "examples/run_frame/program.hpp"
#include "examples/run_frame/text_stream.hpp"

namespace tavren_agents::examples::run_frame {

// The separator goes in only once there is text, so {"a", "b"} gives "a", a line break, eight
// spaces and "b", while an empty list gives an empty string.
std::string indented_lines(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (std::string_view line : lines) {
    if (!text.empty()) text += "\n        ";
    text += line;
  }
  return text;
}

std::shared_ptr<agent::GoogleADKAgent> make_adk_agent(std::string name, std::string instruction,
                                                      std::vector<agent::ADKToolInput> tools, int max_iterations,
                                                      std::vector<agent::GoogleADKAgentPtr> agents) {
  agent::GoogleADKAgentOptions options;
  options.name = std::move(name);
  options.instruction = std::move(instruction);
  options.model = std::string(ADK_MODEL);
  options.tools = std::move(tools);
  options.max_iterations = max_iterations;
  options.agents = std::move(agents);
  return std::make_shared<agent::GoogleADKAgent>(std::move(options));
}

namespace {

// Takes the example by value, so the coroutine keeps its own copy across its suspensions.
host::Task<void> run_adk_mcp_example(AdkMcpExample example) {
  auto adk_agent = make_adk_agent(example.agent_name, example.instruction, {}, 5);
  adk_agent->add_mcp_server(mcp_config(example.mcp_config_name));
  // The running line alone decides the framing; a closing line without it is never printed.
  const bool framed = !example.running_line.empty();
  if (framed) {
    print_line("--- Agent: " + example.agent_name + " ---");
    print_line("Query: " + example.query);
    print_line("\n" + example.running_line);
    if (example.stream) print_line("Streaming response:");
  }
  if (example.stream) {
    auto stream = adk_agent->arun_stream(example.query, {});
    co_await write_text_chunks(std::move(stream));
    if (framed) print_line("\n" + example.closing_line);
    // Leaves here so that the question is not asked a second time through arun.
    co_return;
  }
  host::JsonObject kwargs;
  host::Json result = co_await adk_agent->arun(example.query, std::move(kwargs));
  print_line((framed ? "[arun] Final Response: " : "Response: ") + output_text(result));
  if (framed) print_line(example.closing_line);
}

}  // namespace

int run_adk_mcp_program(AdkMcpExample example) {
  return run_main([&] { return run_adk_mcp_example(example); });
}

}  // namespace tavren_agents::examples::run_frame
