// What the connector's source files share and nobody else needs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/logging.hpp"

namespace tavren_agents::utils {

host::Logger& a2a_connector_logger();

inline std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += separator;
    out += texts[i];
  }
  return out;
}

}  // namespace tavren_agents::utils
