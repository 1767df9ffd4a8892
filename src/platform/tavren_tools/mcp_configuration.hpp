// One MCP server's settings as the configuration gives them: a JSON object read by key
// ("transport", "url", "command", "args", "env", "headers", "timeout", "max_retries",
// "initial_retry_delay", and whatever else a caller keeps there). The map of servers keeps the
// configuration's order; its first server is the default one.
//
// Threads: a configuration is a plain value.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/json.hpp"

namespace tavren_tools {

class MCPConfiguration {
 public:
  MCPConfiguration() = default;
  explicit MCPConfiguration(host::JsonObject values) : values_(std::move(values)) {}
  // host::ValidationError when `value` is not an object.
  static MCPConfiguration from_json(const host::Json& value);

  bool contains(std::string_view key) const { return values_.contains(key); }
  // The value of a present key (null included), or nullptr.
  const host::Json* find(std::string_view key) const { return host::find(values_, key); }
  // host::KeyError "'<key>'" when absent.
  const host::Json& at(std::string_view key) const;
  // The value, or `fallback` when the key is absent (a present null is returned as null).
  host::Json get(std::string_view key, host::Json fallback = nullptr) const;

  const host::JsonObject& values() const noexcept { return values_; }
  host::JsonObject to_json() const { return values_; }
  bool operator==(const MCPConfiguration&) const = default;

 private:
  host::JsonObject values_;
};

// Server name to configuration, in configuration order.
using MCPServerMap = std::vector<std::pair<std::string, MCPConfiguration>>;

// {"name": {...}, ...} to a server map; every bad entry is named in one host::ValidationError.
MCPServerMap servers_from_json(const host::Json& value);
host::JsonObject servers_to_json(const MCPServerMap& servers);

}  // namespace tavren_tools
