// A model server that speaks the chat-completions wire format and answers from a script, so that
// whole agents run offline over the real HTTP path.
//
// Script (JSON): a list of turns, or {"responses": [...], "repeat_last": false}. A turn is
//   {"text": "...", "chunks": ["pieces", " streamed"], "tool_calls": [{"name": "add", "args": {...}}],
//    "usage": {"prompt_tokens": 3, "completion_tokens": 5}, "status": 429, "error": "message",
//    "finish_reason": "length"}
// (every field optional). Each POST to /v1/chat/completions (or /chat/completions) takes the next
// turn; "status" answers with that error status and message instead. Streaming requests get the
// text as SSE deltas ("chunks" when given), then the tool calls, then usage when asked for.
// "finish_reason" is the one the turn ends with ("tool_calls" or "stop" when not given).
// Running out of turns answers 500, unless "repeat_last" repeats the final one.
//
// Conversation mode, {"conversation": {"call": <turn>, "answer": <turn>}}, answers by the request
// rather than by its place in line: the "answer" turn when the last message of the conversation
// is a tool result, the "call" turn otherwise. Requests need not arrive in any order, so any number
// of concurrent agents can share one server; the server keeps no record of them (a long load run
// would otherwise grow it without bound).
//
// Thread-safety: the server may run on io threads of its own (its handlers then answer on several
// threads at once); requests() may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"

namespace net {
class HttpServer;
}

namespace scripted_model_server {

struct ScriptedTurn {
  std::string text;
  std::vector<std::string> chunks;
  host::JsonArray tool_calls;  // [{"name", "args", "id"?}]
  host::JsonObject usage;
  int status = 200;
  std::string error;
  std::string finish_reason;  // empty: "tool_calls" or "stop"

  // The finish reason the turn ends with.
  std::string finish() const;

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
  static ServerScript load(const std::string& path);
};

class ScriptedModelServer {
 public:
  ScriptedModelServer(host::Executor executor, ServerScript script);
  // `io_threads` > 0: the server answers on that many threads of its own.
  ScriptedModelServer(host::Executor executor, ServerScript script, unsigned io_threads);
  ~ScriptedModelServer();

  void listen(std::string host = "127.0.0.1", std::uint16_t port = 0);
  std::uint16_t port() const;
  // "http://127.0.0.1:<port>/v1": the base URL an OpenAI-compatible client is given.
  std::string base_url() const;
  host::Task<void> stop();

  // The JSON bodies received so far, in order (none in conversation mode).
  std::vector<host::JsonObject> requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace scripted_model_server
