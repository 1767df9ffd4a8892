// The script the scripted model server answers from: a list of turns taken in order, or a
// conversation of two turns chosen by each request's last message. README.md gives the format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"

namespace scripted_model_server {

struct ScriptedTurn {
  std::string text;
  std::vector<std::string> chunks;
  host::JsonArray tool_calls;  // [{"name", "args", "id"?}]
  host::JsonObject usage;      // {"prompt_tokens", "completion_tokens"}
  int status = 200;
  std::string error;
  std::string finish_reason;  // empty: "tool_calls" or "stop"

  // The finish reason the turn ends with, as chat completions name it.
  std::string finish() const;
  std::int64_t prompt_tokens() const;
  std::int64_t completion_tokens() const;

  static ScriptedTurn from_json(const host::JsonObject& json);
};

struct ServerScript {
  std::vector<ScriptedTurn> turns;
  bool repeat_last = false;
  // Conversation mode: `call` unless the conversation ends with a tool result, then `answer`.
  struct Conversation {
    ScriptedTurn call;
    ScriptedTurn answer;
  };
  std::optional<Conversation> conversation;

  // host::ValueError for text that is not a script.
  static ServerScript parse(std::string_view text);
  // host::OSError when the file cannot be read, host::ValueError when it is not a script.
  static ServerScript load(const std::string& path);
};

}  // namespace scripted_model_server
