#include "platform/langchain_core/agents.hpp"

namespace langchain_core {

host::JsonObject AgentAction::to_json() const {
  return host::JsonObject{{"tool", tool}, {"tool_input", tool_input}, {"log", log}};
}

host::JsonObject AgentFinish::to_json() const {
  return host::JsonObject{{"return_values", return_values}, {"log", log}};
}

OutputParserException::OutputParserException(std::string message, std::string observation, std::string llm_output,
                                             bool send_to_llm)
    : host::ValueError(std::move(message)),
      observation_(std::move(observation)),
      llm_output_(std::move(llm_output)),
      send_to_llm_(send_to_llm) {}

}  // namespace langchain_core
