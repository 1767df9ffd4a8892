#include "tavren_agents/agent/base_agent.hpp"
#include "examples/frame/client_flows.hpp"

#include <functional>

#include "examples/frame/example_client.hpp"
#include "host/logging.hpp"
#include "host/pyformat.hpp"

namespace tavren_agents::examples::frame {

void print_direct_answer(agent::BaseAgent& assistant, int port) {
  const std::vector<::a2a::AgentCard> cards = discover_local_agents(port);
  const host::JsonObject result = send_question(assistant, first_card(cards, port), std::string(WEATHER_QUESTION));
  print_line(entry_text(result, "content", "None"));
}

void print_agent_answer(agent::BaseAgent& assistant, int port) {
  assistant.register_a2a_agents(discover_local_agents(port));
  print_line(output_text(assistant.run(std::string(WEATHER_QUESTION), {})));
}

void log_direct_answer(host::Logger& logger, agent::BaseAgent& assistant, int port) {
  const std::vector<::a2a::AgentCard> cards = discover_local_agents(port);
  const std::string query(WEATHER_QUESTION);
  logger.info("Processing Query: {}", query);
  const host::JsonObject response = send_question(assistant, first_card(cards, port), query);
  host::PyJsonOptions pretty;
  pretty.indent = 4;
  logger.info("Raw response: \n\n{}", host::py_json_dumps(response, pretty));
  logger.info("Agent Response: {}", entry_text(response, "content", "None"));
}

void log_agent_answer(host::Logger& logger, agent::BaseAgent& assistant, int port) {
  assistant.register_a2a_agents(discover_local_agents(port));
  const std::string query(WEATHER_QUESTION);
  logger.info("Processing Query: {}", query);
  logger.info("Assistant Agent Response: {}", output_text(assistant.run(query, {})));
}

host::Task<void> print_streamed_contents(std::shared_ptr<agent::BaseAgent> assistant, int port, std::string question) {
  const std::vector<::a2a::AgentCard> cards = discover_local_agents(port);
  ::a2a::AgentCard card = first_card(cards, port);
  std::function<void(const host::JsonObject&)> print_content = [](const host::JsonObject& chunk) {
    print_line(entry_text(chunk, "content"));
  };
  host::JsonObject no_options;
  co_await stream_chunks(std::move(assistant), std::move(card), std::move(question), std::move(no_options),
                         std::move(print_content));
}

host::Task<std::string> log_streamed_answer(host::Logger& logger, std::shared_ptr<agent::BaseAgent> assistant, int port) {
  const std::vector<::a2a::AgentCard> cards = discover_local_agents(port);
  const std::string question(WEATHER_QUESTION);
  logger.info("Processing Query: {}", question);
  ::a2a::AgentCard card = first_card(cards, port);
  std::string agent_result;
  std::function<void(const host::JsonObject&)> on_chunk = [&](const host::JsonObject& chunk) {
    const host::Json* state = chunk.if_contains("task_state");
    const std::string content = entry_text(chunk, "content");
    if (content.empty() || state == nullptr || !state->is_string()) return;
    if (state->as_string() == "working") {
      logger.info("Event Working: {}", content);
    } else if (state->as_string() == "completed") {
      agent_result += content;
    }
  };
  host::JsonObject no_options;
  co_await stream_chunks(std::move(assistant), std::move(card), question, std::move(no_options), std::move(on_chunk));
  logger.info("Agent Response: {}", agent_result);
  co_return agent_result;
}

}  // namespace tavren_agents::examples::frame
