// The kinds of event in a streamed flow run. Each member is its text, so a member and the text a
// server sends compare equal.
#pragma once

#include <string_view>

namespace tavren_agents::clients::langflow {

struct LangflowEventType {
  static constexpr std::string_view ADD_MESSAGE = "add_message";
  static constexpr std::string_view END = "end";
  static constexpr std::string_view UNKNOWN = "unknown";
};

}  // namespace tavren_agents::clients::langflow
