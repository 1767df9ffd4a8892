// Reading the storage settings from the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavren_agents::storage {

// The variable's value, or nothing when it is not set (an empty value is set).
std::optional<std::string> read_env(const char* name);
// True when the value, lower-cased and not trimmed, is "true", "1", "yes" or "on".
bool is_true_flag(std::string_view value);

}  // namespace tavren_agents::storage
