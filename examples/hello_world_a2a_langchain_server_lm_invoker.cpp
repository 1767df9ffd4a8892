// The LangChain weather agent on the model id "openai/gpt-4o" (the agent builds an LM invoker),
// served over A2A (default port 8001).
#include "examples/frame/weather_agents.hpp"

namespace {

// The agent's name, its card's name too.
constexpr std::string_view SERVER_AGENT_NAME = "WeatherAgentLangChain";

}  // namespace

int main(int argc, char** argv) {
  using namespace tavren_agents::examples;
  return frame::langchain_weather_server_main(argc, argv,
                                              {.program = "hello_world_a2a_langchain_server_lm_invoker",
                                               .agent_name = SERVER_AGENT_NAME},
                                              [] { return "openai/gpt-4o"; });
}
