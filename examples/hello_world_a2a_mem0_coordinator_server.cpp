// A coordinator with long-term memory (the mem0 backend, MEM0_API_KEY required) and two
// specialist sub-agents, served over A2A (default port 8002). The ".env" file is loaded first and
// its values replace variables already set.
#include "examples/frame/example_agents.hpp"
#include "examples/frame/example_server.hpp"
#include "tavren_agents/utils/env_loader.hpp"

namespace {

using namespace tavren_agents;
namespace frame = examples::frame;

// Serves a coordinator that keeps memory across conversations and passes work to two specialists.
// main loads the environment, describes the agent on a card and hands build_agent to
// example_server_main. build_agent works from the bottom up: the specialists first, then the
// options that refer to them, then the coordinator itself. The three agents are given the same
// chat model.
constexpr std::string_view SERVER_AGENT_NAME = "Mem0CoordinatorAgent";

// The specialists are addressed here by name, so InfoAgent and HelperAgent must stay the same as
// the names given to them in build_agent.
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

std::shared_ptr<agent::BaseAgent> build_agent() {
  langchain_core::ChatModelPtr model = frame::chat_openai("gpt-4.1", {.temperature = 0, .streaming = true});
  auto info_agent = frame::make_agent<agent::LangGraphAgent>(
      "InfoAgent",
      "You are a factual information specialist. You provide accurate, concise information about geography, history, "
      "facts, and general knowledge. Keep your responses informative but brief.",
      model);
  auto helper_agent = frame::make_agent<agent::LangGraphAgent>(
      "HelperAgent",
      "You are a calculation and assistance specialist. You help with mathematical calculations, data analysis, and "
      "provide helpful responses to user queries. Be precise with numbers and calculations.",
      model);
  agent::LangGraphReactAgentOptions options =
      frame::agent_options(std::string(SERVER_AGENT_NAME), std::string(COORDINATOR_INSTRUCTION), model);
  // Makes the two specialists available to the coordinator. Without this line the instruction
  // would speak of agents that it has no way to reach.
  options.agents = {info_agent, helper_agent};
  // Memory is switched on through the free-form kwargs, where a misspelt key is still a valid
  // entry as far as the compiler is concerned.
  options.kwargs["memory_backend"] = "mem0";
  // The id is a constant, so the server presents the same one after each restart and does not
  // start out under a new identity.
  options.kwargs["agent_id"] = "a2a-mem0-coordinator";
  return frame::make_agent<agent::LangGraphAgent>(std::move(options));
}

}  // namespace

int main(int argc, char** argv) {
  frame::example_logger("hello_world_a2a_mem0_coordinator_server");
  // Must run before example_server_main, since the agent is built from there and its memory
  // backend needs MEM0_API_KEY.
  utils::load_local_env();
  frame::CardSpec card;
  card.name = SERVER_AGENT_NAME;
  card.description =
      "A memory-enabled coordinator agent that can remember user information across conversations and delegate tasks "
      "to specialized sub-agents. It maintains long-term context using mem0 memory integration.";
  // The skills are descriptive text for callers. What the agent can really do is decided in
  // build_agent, so a change there may call for a change here.
  card.skills = {
      frame::make_skill("coordination", "Task Coordination",
                        "Coordinates tasks between specialized agents while maintaining memory.",
                        {"My name is Alex. I live in Singapore. Please remember this.",
                         "Where do I live, and please greet me by name?",
                         "Help me with a calculation and remember my preferences."},
                        {"coordination", "memory", "delegation"}),
      frame::make_skill("memory", "Long-term Memory", "Remembers user information and preferences across conversations.",
                        {"Remember that I prefer metric units", "I told you my name earlier, can you greet me?",
                         "Recall what we discussed last time"},
                        {"memory", "context", "personalization"})};
  card.tags = {"coordinator", "memory", "a2a", "mem0"};
  // Only the "configured" line is set; the other fields keep the defaults of the type.
  frame::ServeLogLines log_lines;
  log_lines.configured = "Mem0 Memory-enabled A2A application configured. Starting HTTP server...";
  return frame::example_server_main(
      argc, argv, {"hello_world_a2a_mem0_coordinator_server", "Runs the Mem0 Memory-enabled Coordinator A2A server.", 8002},
      card, build_agent, log_lines);
}
