/*
 * Reads environment variables as optional strings and interprets flag text; read_env returns a
 * copy, so later changes to the environment leave the result untouched.
 */
#include "tavren_agents/storage/environment.hpp"

#include <cstdlib>

#include "host/unicode.hpp"

namespace tavren_agents::storage {

std::optional<std::string> read_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

bool is_true_flag(std::string_view value) {
  const std::string lowered = host::to_lower(value);
  return lowered == "true" || lowered == "1" || lowered == "yes" || lowered == "on";
}

}  // namespace tavren_agents::storage
