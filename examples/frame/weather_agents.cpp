#include "examples/frame/weather_agents.hpp"

#include "examples/frame/example_agents.hpp"
#include "examples/frame/example_server.hpp"
#include "examples/tools/langchain_weather_tool.hpp"

namespace tavren_agents::examples::frame {

std::shared_ptr<agent::BaseAgent> langchain_weather_agent(std::string name, agent::AgentModel model) {
  return make_agent<agent::LangChainAgent>(std::move(name), std::string(WEATHER_INSTRUCTION), std::move(model),
                                           {tools::weather_tool()});
}

}  // namespace tavren_agents::examples::frame

namespace tavren_agents::examples::frame {

int langchain_weather_server_main(int argc, char** argv, const WeatherServer& server,
                                  const std::function<agent::AgentModel()>& model) {
  const ServerCommand command{server.program, server.help, 8001};
  const CardSpec card = weather_card_spec(std::string(server.agent_name), std::string(server.card_description));
  return example_server_main(argc, argv, command, card,
                             [&] { return langchain_weather_agent(std::string(server.agent_name), model()); });
}

}  // namespace tavren_agents::examples::frame
