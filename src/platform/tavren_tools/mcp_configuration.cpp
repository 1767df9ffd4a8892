#include "platform/tavren_tools/mcp_configuration.hpp"

#include "host/errors.hpp"

namespace tavren_tools {

MCPConfiguration MCPConfiguration::from_json(const host::Json& value) {
  if (!value.is_object()) throw host::ValidationError("MCPConfiguration: must be an object");
  return MCPConfiguration(value.as_object());
}

const host::Json& MCPConfiguration::at(std::string_view key) const {
  const host::Json* v = find(key);
  if (!v) throw host::KeyError("'" + std::string(key) + "'");
  return *v;
}

host::Json MCPConfiguration::get(std::string_view key, host::Json fallback) const {
  const host::Json* v = find(key);
  return v ? *v : std::move(fallback);
}

MCPServerMap servers_from_json(const host::Json& value) {
  if (!value.is_object()) throw host::ValidationError("MCP servers: must be an object of server name to settings");
  MCPServerMap out;
  std::string problems;
  for (const auto& member : value.as_object()) {
    if (!member.value().is_object()) {
      problems += (problems.empty() ? "" : "; ") + std::string(member.key()) + ": must be an object";
      continue;
    }
    out.emplace_back(std::string(member.key()), MCPConfiguration(member.value().as_object()));
  }
  if (!problems.empty()) throw host::ValidationError("MCP servers: " + problems);
  return out;
}

host::JsonObject servers_to_json(const MCPServerMap& servers) {
  host::JsonObject out;
  for (const auto& [name, config] : servers) out[name] = config.to_json();
  return out;
}

}  // namespace tavren_tools
