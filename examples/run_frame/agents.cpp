#include "examples/run_frame/agents.hpp"

#include "platform/langchain_openai/chat_openai.hpp"

namespace tavren_agents::examples::run_frame {

langchain_core::ChatModelPtr gpt41_chat_model(std::optional<double> temperature) {
  langchain_openai::ChatOpenAI::Options options;
  options.model = "gpt-4.1";
  options.temperature = temperature;
  // Streamed answers reach arun_stream piece by piece; whole answers are the same either way.
  options.streaming = true;
  return std::make_shared<langchain_openai::ChatOpenAI>(options);
}

}  // namespace tavren_agents::examples::run_frame
