#include "examples/frame/example_agents.hpp"

#include "platform/langchain_openai/chat_openai.hpp"

namespace tavren_agents::examples::frame {

langchain_core::ChatModelPtr chat_openai(std::string model, const ChatSettings& settings) {
  langchain_openai::ChatOpenAI::Options options;
  options.model = std::move(model);
  options.temperature = settings.temperature;
  options.streaming = settings.streaming;
  options.api_key = settings.api_key;
  return std::make_shared<langchain_openai::ChatOpenAI>(std::move(options));
}

agent::LangGraphReactAgentOptions agent_options(std::string name, std::string instruction, agent::AgentModel model,
                                                std::vector<langchain_core::ToolPtr> tools) {
  agent::LangGraphReactAgentOptions options;
  options.name = std::move(name);
  options.instruction = std::move(instruction);
  options.model = std::move(model);
  options.tools = std::move(tools);
  return options;
}

}  // namespace tavren_agents::examples::frame
