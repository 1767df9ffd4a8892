// Tests: the text of a tool result's first content block, or "" when it has none.
#pragma once

#include <string>
#include <variant>

#include "platform/mcp/types.hpp"

namespace mcp::testing {

inline std::string text_of(const CallToolResult& r) {
  return r.content.empty() ? "" : std::get<TextContent>(r.content.front()).text;
}

}  // namespace mcp::testing
