// Tests: a JSON value from text, and an object's keys in order.
#pragma once

#include <string>
#include <vector>

#include "host/json.hpp"

namespace tavren_agents::utils::testing {

inline host::Json json(const char* text) { return host::parse_json(text); }

inline std::vector<std::string> keys_of(const host::JsonObject& object) {
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  return keys;
}

}  // namespace tavren_agents::utils::testing
