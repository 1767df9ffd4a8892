#include "tavren_agents/agent/langgraph_agent.hpp"
// (the agent headers first: they name the SDK as a2a:: inside tavren_agents)
#include "examples/frame/example_client.hpp"

#include <cstdio>
#include <string>

#include "host/errors.hpp"
#include "platform/langchain_openai/chat_openai.hpp"

namespace tavren_agents::examples::frame {

std::shared_ptr<agent::LangGraphAgent> make_chat_model_assistant() {
  langchain_openai::ChatOpenAI::Options model_options;
  model_options.model = "gpt-4.1";
  agent::LangGraphReactAgentOptions options;
  options.name = "AssistantAgent";
  options.instruction = ASSISTANT_INSTRUCTION;
  options.model.value = langchain_core::ChatModelPtr(std::make_shared<langchain_openai::ChatOpenAI>(model_options));
  return agent::BaseLangGraphAgent::create<agent::LangGraphAgent>(std::move(options));
}

std::vector<::a2a::AgentCard> discover_local_agents(int port) {
  agent::A2AClientConfig config;
  config.discovery_urls = std::vector<std::string>{"http://localhost:" + std::to_string(port)};
  return agent::BaseAgent::discover_agents(config);
}

const ::a2a::AgentCard& first_card(const std::vector<::a2a::AgentCard>& cards) {
  if (cards.empty()) throw host::IndexError("list index out of range");
  return cards.front();
}

int run_example_client(const std::function<void()>& body) {
  try {
    body();
    return 0;
  } catch (const host::Exception& e) {
    std::fprintf(stderr, "%s: %s\n", std::string(e.kind()).c_str(), e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
  }
  return 1;
}

}  // namespace tavren_agents::examples::frame
