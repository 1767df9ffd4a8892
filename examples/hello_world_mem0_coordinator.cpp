// A coordinator with long-term memory: two specialist sub-agents and the "mem0" memory scoped to
// "demo-coordinator-1", asked four turns in a row, each on a new thread, so what it recalls comes
// through the memory service alone. Needs MEM0_API_KEY (and the model's key), also from the
// nearest ".env" file, which is loaded first (its values win).
#include <array>
#include <string_view>

#include "examples/run_frame/agents.hpp"
#include "examples/run_frame/program.hpp"
#include "tavren_agents/agent/langgraph_agent.hpp"
#include "tavren_agents/utils/env_loader.hpp"

using namespace tavren_agents;
using namespace tavren_agents::examples::run_frame;

namespace {

// Four fixed questions go through one coordinator agent, and each answer is printed before the
// next question is sent. The coroutine first builds two specialists, then hands them to the
// coordinator through an options object that also carries the memory settings. The loop walks the
// question table in order, which matters because later questions ask about facts stated earlier.
constexpr std::string_view COORDINATOR_INSTRUCTION =
    "You are a memory-enabled coordinator agent. You have access to specialized sub-agents:\n"
    "- InfoAgent: Handles factual information, geography, history, and general knowledge\n"
    "- HelperAgent: Handles calculations, data analysis, and mathematical tasks\n"
    "\n"
    "When users ask complex questions that would benefit from specialized expertise:\n"
    "- Delegate factual/geography questions to InfoAgent\n"
    "- Delegate calculation/math questions to HelperAgent\n"
    "- For complex queries needing multiple skills, coordinate between agents\n"
    "\n"
    "Always maintain memory context across the conversation and reference previous information when relevant.";

// Both views point at string literals, which live as long as the program, so a Turn owns no text.
struct Turn {
  std::string_view heading;
  std::string_view query;
};

// Keep the order: turns 2 and 3 rely on the name and city given in turn 1, and turn 4 asks about
// turn 3's calculation, 15 * 23 = 345.
constexpr std::array<Turn, 4> TURNS = {{
    {"--- Turn 1: Memory Introduction ---", "My name is Nadia. I live in Singapore. Please remember this."},
    {"--- Turn 2: Memory Recall & Greeting ---", "Where do I live, and please greet me by name?"},
    {"--- Turn 3: Calculation & Location Facts ---",
     "Please calculate 15 * 23 and tell me some general facts about where I live."},
    {"--- Turn 4: Memory Recall of Previous Calculation ---", "What calculation did I ask for and what was the result?"},
}};

host::Task<void> main_coroutine() {
  // This name and HelperAgent below must match the ones COORDINATOR_INSTRUCTION delegates to.
  auto info_agent = make_graph_agent<agent::LangGraphAgent>(
      "InfoAgent",
      "You are a factual information specialist. You provide accurate, concise information about geography, "
      "history, facts, and general knowledge. Keep your responses informative but brief.",
      "openai/gpt-4.1");
  auto helper_agent = make_graph_agent<agent::LangGraphAgent>(
      "HelperAgent",
      "You are a calculation and assistance specialist. You help with mathematical calculations, data analysis, and "
      "provide helpful responses to user queries. Be precise with numbers and calculations.",
      "openai/gpt-4.1");
  agent::LangGraphReactAgentOptions options;
  options.name = "CoordinatorWithMemory";
  options.instruction = COORDINATOR_INSTRUCTION;
  options.model = "openai/gpt-4.1";
  options.agents = {info_agent, helper_agent};
  // The agent_id is a constant, so every run of the program uses the same memory scope.
  options.kwargs = {{"memory_backend", "mem0"}, {"agent_id", "demo-coordinator-1"}};
  auto coordinator = agent::BaseLangGraphAgent::create<agent::LangGraphAgent>(std::move(options));

  for (std::size_t i = 0; i < TURNS.size(); ++i) {
    print_line((i == 0 ? "" : "\n") + std::string(TURNS[i].heading));
    std::string query(TURNS[i].query);
    // Made anew on each pass because the call below moves it away; it stays empty, so no turn
    // names a thread_id.
    host::JsonObject kwargs;
    // The query is not moved here, since it is printed after the answer arrives.
    host::Json result = co_await coordinator->arun(query, std::move(kwargs));
    print_line("Q: " + query);
    print_line("A: " + output_text(result));
  }
}

}  // namespace

int main() {
  // Must come before run_main, so that the keys are in place when the coroutine builds its agents.
  utils::load_local_env();
  return run_main(main_coroutine);
}
