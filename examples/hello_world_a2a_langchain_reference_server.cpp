// A LangChain agent with the time tool and the mock web-search tool, whose results carry source
// references, served over A2A (default port 8001).
#include "examples/frame/example_agents.hpp"
#include "examples/frame/example_server.hpp"
#include "examples/tools/serper_tool.hpp"
#include "examples/tools/time_tool.hpp"

namespace {

using namespace tavren_agents;
namespace frame = examples::frame;

constexpr std::string_view SERVER_AGENT_NAME = "Google Search Tool and Time Tool Server";

std::shared_ptr<agent::BaseAgent> build_agent() {
  std::vector<langchain_core::ToolPtr> tools = {std::make_shared<examples::tools::TimeTool>(),
                                                std::make_shared<examples::tools::MockGoogleSerperTool>()};
  return frame::make_agent<agent::LangChainAgent>(
      std::string(SERVER_AGENT_NAME),
      "You are a reference tool agent that provides time and mock google search information.\n"
      "        Always use the time_tool for looking up time data. Always use the google_serper_tool to search the web.\n"
      "        Format your responses clearly and professionally.",
      frame::chat_openai("gpt-4.1", {.temperature = 0, .streaming = true}), std::move(tools));
}

}  // namespace

int main(int argc, char** argv) {
  frame::CardSpec card;
  card.name = SERVER_AGENT_NAME;
  card.description = "A server that provides time and mock google search information";
  card.skills = {frame::make_skill("time", "Time Lookup", "Provides current time information.",
                                   {"What's the time?", "Get time"}, {"time"}),
                 frame::make_skill("google_serper", "Mock Google Search", "Provides mock google search information.",
                                   {"What is ZovID?", "Get ZovID"}, {"google serper"})};
  card.tags = {"time", "google serper"};
  return frame::example_server_main(
      argc, argv, {"hello_world_a2a_langchain_reference_server", "Runs the LangChain Weather A2A server.", 8001}, card,
      build_agent);
}
