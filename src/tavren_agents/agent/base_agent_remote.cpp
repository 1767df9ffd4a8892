// Remote agents: discovery by agent card, the description of a card, and messages over A2A.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "net/http_client.hpp"
#include "net/http_message.hpp"
#include "tavren_agents/agent/base_agent.hpp"
#include "tavren_agents/agent/base_agent_internal.hpp"
#include "tavren_agents/mcp/client/transports.hpp"
#include "tavren_agents/utils/a2a_connector.hpp"
#include "tavren_agents/agent/traced_operation.hpp"

namespace tavren_agents::agent {
namespace {

// The discovery client's settings from the options record's map. An option the client does not
// know fails the whole discovery, before any request.
net::RequestOptions discovery_client_options(const host::JsonObject& settings) {
  net::RequestOptions options;
  for (const auto& [key, value] : settings) {
    if (key == "timeout") {
      if (value.is_null()) {
        options.timeout = 1e9;  // no limit is a very long one
      } else if (value.is_number()) {
        options.timeout = value.to_number<double>();
      } else {
        throw host::TypeError("timeout must be a number of seconds");
      }
    } else if (key == "trust_env" || key == "follow_redirects") {
      if (!value.is_bool()) throw host::TypeError(fmt::format("{} must be a boolean", std::string_view(key)));
      (key == "trust_env" ? options.trust_env : options.follow_redirects) = value.get_bool();
    } else if (key == "verify" && value.is_bool()) {
      options.verify_tls = value.get_bool();
    } else {
      throw host::TypeError(fmt::format("HTTP client got an unexpected option '{}'", std::string_view(key)));
    }
  }
  return options;
}

std::string card_url_of(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/.well-known/agent.json";
}

host::Task<std::vector<::a2a::AgentCard>> discover(std::vector<std::string> urls, net::RequestOptions options) {
  auto& log = base_agent_logger();
  std::vector<::a2a::AgentCard> cards;
  net::HttpClient client(options);
  for (const auto& entry : urls) {
    const std::string card_url = card_url_of(entry);
    // A URL may carry a password in its user part or a key in its query or fragment: the log
    // lines show none of them.
    const std::string shown_entry = mcp::client::url_for_log(entry);
    const std::string shown_card_url = mcp::client::url_for_log(card_url);
    net::Response response;
    try {
      response = co_await client.get(card_url);
      if (!response.ok()) {
        throw net::HttpStatusError(net::status_error_message(response.status, response.reason, shown_card_url),
                                   response.status, response.body);
      }
    } catch (const std::exception& e) {
      log.error("Unexpected error discovering agents from {}: {}", shown_entry, e.what());
      continue;
    }
    try {
      ::a2a::AgentCard card = ::a2a::AgentCard::from_json(response.json());
      log.info("Successfully discovered agent '{}' at {}", card.name, shown_entry);
      cards.push_back(std::move(card));
    } catch (const std::exception& e) {
      log.error("Error parsing agent card from {}: {}", shown_card_url, e.what());
    }
  }
  co_return cards;
}

}  // namespace

std::vector<::a2a::AgentCard> BaseAgent::discover_agents(const std::optional<A2AClientConfig>& a2a_config,
                                                       const host::JsonObject& /*kwargs*/) {
  auto span = detail::trace_function("BaseAgent.discover_agents");
  auto& log = base_agent_logger();
  if (!a2a_config || !a2a_config->discovery_urls || a2a_config->discovery_urls->empty()) {
    log.debug("No discovery URLs configured");
    return {};
  }
  host::JsonObject settings;
  if (a2a_config->httpx_client_options) {
    RecordDumpOptions dump;
    dump.exclude_none = true;
    settings = a2a_config->httpx_client_options->to_json(dump);
  }
  net::RequestOptions options = discovery_client_options(settings);
  // On a loop of its own: the client's connections, shared by the URLs of this discovery, close
  // with the loop, before the summary; none is kept for a later discovery.
  std::vector<::a2a::AgentCard> cards = host::run_blocking(discover(*a2a_config->discovery_urls, options));
  std::string summary;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    if (i) summary += "\n";
    summary += fmt::format("{}. {}", i + 1, cards[i].name);
  }
  log.info("Discovered agents ({} Agents): \n{}", cards.size(), summary);
  return cards;
}

std::string BaseAgent::format_agent_description(const ::a2a::AgentCard& agent_card) {
  auto span = detail::trace_function("BaseAgent.format_agent_description");
  std::string text = agent_card.description;
  if (agent_card.skills.empty()) return text;
  text += "\n\nSkills:";
  for (const auto& skill : agent_card.skills) {
    text += fmt::format("\n• {}: {}", skill.name, skill.description);
    if (!skill.tags.empty()) text += fmt::format(" (Tags: {})", fmt::join(skill.tags, ", "));
    if (skill.examples && !skill.examples->empty()) {
      text += "\n  Examples:";
      for (const auto& example : *skill.examples) text += "\n    - " + example;
    }
  }
  return text;
}

host::JsonObject BaseAgent::send_to_agent(const ::a2a::AgentCard& agent_card, const host::Json& message,
                                          const host::JsonObject& kwargs) {
  auto span = detail::trace_function("BaseAgent.send_to_agent");
  try {
    return utils::A2AConnector::send_to_agent(agent_card, message, kwargs);
  } catch (const host::RuntimeError& e) {
    throw host::RuntimeError(
        fmt::format("Agent '{}': Error in sync 'send_to_agent'. Original error: {}", name, e.what()),
        std::current_exception());
  }
}

host::Task<host::JsonObject> BaseAgent::asend_to_agent(::a2a::AgentCard agent_card, host::Json message,
                                                       host::JsonObject kwargs) {
  auto span = detail::trace_function("BaseAgent.asend_to_agent");
  co_return co_await utils::A2AConnector::asend_to_agent(std::move(agent_card), std::move(message), std::move(kwargs));
}

host::AsyncGenerator<host::JsonObject> BaseAgent::astream_to_agent(::a2a::AgentCard agent_card, host::Json message,
                                                                   host::JsonObject kwargs) {
  return detail::traced_stream("BaseAgent.astream_to_agent", utils::A2AConnector::astream_to_agent(
                                                                 std::move(agent_card), std::move(message), std::move(kwargs)));
}

}  // namespace tavren_agents::agent
