// What the connector's source files share and nobody else needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "host/logging.hpp"
#include "platform/a2a/task_state.hpp"

namespace tavren_agents::utils {

host::Logger& a2a_connector_logger();

// Whether a task in this state ended without doing its work.
inline bool is_failure_state(::a2a::TaskState state) {
  return state == ::a2a::TaskState::failed || state == ::a2a::TaskState::rejected || state == ::a2a::TaskState::canceled;
}

// The text, or null when there is none.
inline host::Json optional_text(const std::optional<std::string>& value) {
  return value ? host::Json(*value) : host::Json(nullptr);
}

inline std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += separator;
    out += texts[i];
  }
  return out;
}

}  // namespace tavren_agents::utils
