// weather_app MODEL_BASE_URL
// A ReAct agent with one tool on an OpenAI-compatible model; prints the answer to one question.
#include <cstdio>
#include <exception>
#include <string>

#include <tavren_agents/agent/langgraph_react_agent.hpp>

#include "host/task.hpp"
#include "platform/langchain_core/structured_tool.hpp"

namespace {

namespace lc = langchain_core;
using namespace tavren_agents::agent;

// The reply is fixed apart from the city, so the tool needs no weather service; for Paris it gives
// "Sunny, 22 degrees in Paris".
lc::ToolPtr weather_tool() {
  return lc::tool("get_weather", "Current weather for a city.", lc::make_args_schema({{"city", "string"}}),
                  [](host::JsonObject args) -> host::Json {
                    return host::Json("Sunny, 22 degrees in " + std::string(args.at("city").as_string()));
                  });
}

// Both strings are taken by value, so the coroutine owns them across its suspension at co_await.
host::Task<std::string> ask(std::string base_url, std::string question) {
  LangGraphReactAgentOptions options;
  options.name = "weather_agent";
  options.instruction = "Answer weather questions with the tool.";
  // The base URL sits in the middle of the model string: a base URL B gives
  // openai-compatible/B:scripted.
  options.model = "openai-compatible/" + base_url + ":scripted";
  options.config = host::JsonObject{{"lm_credentials", "consumer-key"}};
  options.tools = {weather_tool()};
  auto agent = BaseLangGraphAgent::create<LangGraphReactAgent>(std::move(options));
  const host::Json result = co_await agent->arun(std::move(question), host::JsonObject{});
  co_return std::string(result.at("output").as_string());
}

}  // namespace

// Exit codes are 0 when an answer was printed, 1 when the run threw and 2 for a wrong argument
// count. Errors go to stderr, so stdout holds only the answer.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MODEL_BASE_URL\n", argv[0]);
    return 2;
  }
  try {
    const std::string answer = host::run_blocking(ask(argv[1], "What is the weather in Paris?"));
    std::printf("%s\n", answer.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "weather_app: %s\n", e.what());
    return 1;
  }
  return 0;
}
