#include "examples/frame/example_agents.hpp"
#include "examples/frame/example_client.hpp"
#include "examples/frame/example_program.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/errors.hpp"
#include "host/pyformat.hpp"

namespace tavren_agents::examples::frame {

std::shared_ptr<agent::LangGraphAgent> make_chat_model_assistant(bool streaming) {
  return make_agent<agent::LangGraphAgent>("AssistantAgent", std::string(ASSISTANT_INSTRUCTION),
                                           chat_openai("gpt-4.1", {.streaming = streaming}));
}

std::string discovery_url(int port) {
  if (const char* url = std::getenv("EXAMPLE_DISCOVERY_URL"); url != nullptr && *url != '\0') return url;
  return "http://localhost:" + std::to_string(port);
}

std::vector<::a2a::AgentCard> discover_local_agents(int port) {
  agent::A2AClientConfig config;
  config.discovery_urls = std::vector<std::string>{discovery_url(port)};
  return agent::BaseAgent::discover_agents(config);
}

const ::a2a::AgentCard& first_card(const std::vector<::a2a::AgentCard>& cards, int port) {
  if (cards.empty()) {
    throw host::IndexError("list index out of range: no agent was discovered at " + discovery_url(port) +
                           " (is its server running?)");
  }
  return cards.front();
}

void print_text(std::string_view text) {
  // An empty view may carry no buffer at all, which fwrite must not be handed.
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_line(std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string entry_text(const host::JsonObject& record, std::string_view key, std::string_view fallback) {
  const host::Json* value = record.if_contains(key);
  return value ? host::py_str(*value) : std::string(fallback);
}

std::string output_text(const host::Json& result) {
  const host::Json* output = result.is_object() ? result.as_object().if_contains("output") : nullptr;
  return output ? host::py_str(*output) : std::string("None");
}

std::string skill_names_list(const ::a2a::AgentCard& card) {
  host::JsonArray names;
  for (const auto& skill : card.skills) names.emplace_back(skill.name);
  return host::py_repr(names);
}

void note_if_failed(const host::JsonObject& record) {
  const host::Json* status = record.if_contains("status");
  if (status != nullptr && *status == host::Json("error")) note_failure_text(entry_text(record, "content"));
}

host::JsonObject send_question(agent::BaseAgent& agent, const ::a2a::AgentCard& card, std::string message) {
  host::JsonObject result = agent.send_to_agent(card, host::Json(std::move(message)));
  note_if_failed(result);
  return result;
}

host::Task<void> stream_chunks(std::shared_ptr<agent::BaseAgent> agent, ::a2a::AgentCard card, std::string message,
                               host::JsonObject options, std::function<void(const host::JsonObject&)> on_chunk) {
  host::AsyncGenerator<host::JsonObject> chunks =
      agent->astream_to_agent(std::move(card), host::Json(std::move(message)), std::move(options));
  while (std::optional<host::JsonObject> chunk = co_await chunks.next()) {
    on_chunk(*chunk);
    note_if_failed(*chunk);
  }
}

}  // namespace tavren_agents::examples::frame
