// The LangChain weather agent on a ready chat model (gpt-4.1), served over A2A (default port 8001).
#include "examples/frame/example_agents.hpp"
#include "examples/frame/weather_agents.hpp"

namespace {

// The agent's name, its card's name too (the frame's constant, which other programs read).
constexpr std::string_view SERVER_AGENT_NAME = tavren_agents::examples::frame::LANGCHAIN_WEATHER_SERVER_AGENT_NAME;

}  // namespace

int main(int argc, char** argv) {
  using namespace tavren_agents::examples;
  return frame::langchain_weather_server_main(
      argc, argv,
      {.program = "hello_world_a2a_langchain_server", .agent_name = SERVER_AGENT_NAME},
      [] { return frame::chat_openai("gpt-4.1", {.temperature = 0}); });
}
