// The Messages wire format of the scripted model server (Anthropic's models): a scripted turn as
// one message, or as the named server-sent events of a streamed one (message_start, a ping, each
// content block's start, deltas and stop, message_delta, message_stop). A turn may begin with
// extended thinking: a thinking block signed by the server, and a redacted block; strict mode
// then refuses, as the service does, a tool loop's next request whose turn of calls lost them or
// changed them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "host/json.hpp"
#include "net/http_server.hpp"
#include "scripted_model_server/model_script.hpp"

namespace scripted_model_server::anthropic_messages {

// Whether the request's last message holds a tool result (conversation mode answers it).
bool ends_with_tool_result(const host::JsonObject& body);

// What the service refuses in a request, as it says it: a request without "messages" or
// "max_tokens" (always), and in strict mode a thinking budget not below max_tokens, or a history
// whose tool_use and tool_result blocks do not pair up (the results first in their message), or
// whose thinking blocks are missing, misplaced or changed.
std::optional<HistoryFault> request_fault(const host::JsonObject& body, bool strict);

// {"type": "error", "error": {"type", "message"}} with that status, the type named as the service
// names it ("rate_limit_error" for 429, "overloaded_error" for 529, ...); a `retry_after` goes in a
// retry-after header.
net::ServerResponse error(int status, std::string message);
net::ServerResponse error(int status, std::string message, const host::Json& retry_after);

// `call_number` numbers the message and the tool-use ids the script leaves out ("toolu_<n>_<i>").
net::ServerResponse whole_answer(const std::string& model, const ScriptedTurn& turn, std::size_t call_number);
net::ServerResponse streamed_answer(const std::string& model, const ScriptedTurn& turn, std::size_t call_number);

}  // namespace scripted_model_server::anthropic_messages
