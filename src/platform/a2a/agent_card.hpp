// The agent card: who an agent is, where it listens, what it can do. Unknown members of the card,
// its capabilities and its skills are kept in `extra` and written back out after the known ones.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"

namespace a2a {

inline constexpr std::string_view kProtocolVersion = "0.2.5";

struct AgentProvider {
  std::string organization;
  std::string url;
};

struct AgentCapabilities {
  std::optional<bool> streaming;
  std::optional<bool> push_notifications;
  std::optional<bool> state_transition_history;
  std::optional<host::JsonArray> extensions;
  host::JsonObject extra;
};

struct AgentSkill {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  std::optional<std::vector<std::string>> examples;
  std::optional<std::vector<std::string>> input_modes;
  std::optional<std::vector<std::string>> output_modes;
  host::JsonObject extra;
};

struct AgentInterface {
  std::string transport;
  std::string url;
};

struct AgentCard {
  std::string name;
  std::string description;
  std::string url;
  std::string version;
  std::string protocol_version = std::string(kProtocolVersion);
  std::optional<std::string> preferred_transport;
  std::optional<std::vector<AgentInterface>> additional_interfaces;
  std::optional<AgentProvider> provider;
  std::optional<std::string> icon_url;
  std::optional<std::string> documentation_url;
  AgentCapabilities capabilities;
  std::optional<host::JsonObject> security_schemes;
  std::optional<host::JsonArray> security;
  std::vector<std::string> default_input_modes;
  std::vector<std::string> default_output_modes;
  std::vector<AgentSkill> skills;
  std::optional<bool> supports_authenticated_extended_card;
  host::JsonObject extra;

  // Raises host::ValidationError naming every missing or ill-typed field.
  static AgentCard from_json(const host::Json& value);
  host::JsonObject to_json() const;
};

}  // namespace a2a
