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
  host::Json retry_after;     // with a status: whole seconds, or a text sent as it stands; null: none
  // Extended thinking the answer begins with (Messages format only): a signed thinking block of
  // this text, and a redacted block.
  std::string thinking;
  bool redacted_thinking = false;

  // How a streamed answer comes (streamed answers only).
  std::size_t argument_chunks = 1;  // each tool call's arguments in this many pieces
  bool interleave_calls = false;    // the pieces of several calls take turns by index
  bool keep_alive = false;          // a keep-alive comment before every event
  std::optional<std::size_t> drop_after;  // the connection drops after this many events
  std::optional<std::size_t> end_after;   // the stream ends after this many events, without its end
  // The error event ({"type", "message"}) a streamed answer ends with in place of its end, or after
  // end_after events (Messages format only).
  std::optional<host::JsonObject> stream_error;

  // The finish reason the turn ends with, as chat completions name it.
  std::string finish() const;
  std::int64_t prompt_tokens() const;
  std::int64_t completion_tokens() const;

  static ScriptedTurn from_json(const host::JsonObject& json);
};

// A history a service refuses (strict mode): the message of its 400 and, for chat completions,
// the request's field at fault and the error's code, where it gives one.
struct HistoryFault {
  std::string message;
  std::string param;
  std::string code;
};

struct ServerScript {
  std::vector<ScriptedTurn> turns;
  bool repeat_last = false;
  // Refuse, as the services do, a request whose history pairs tool calls and results wrongly.
  bool strict = false;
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
