// The chat-completions wire format of the scripted model server: a scripted turn as a
// chat.completion, or as chat.completion.chunk events ending in "[DONE]".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "host/json.hpp"
#include "net/http_server.hpp"
#include "scripted_model_server/model_script.hpp"

namespace scripted_model_server::chat_completions {

// Whether the request's last message is a tool result (conversation mode answers it).
bool ends_with_tool_result(const host::JsonObject& body);

// What the service refuses in a request's history, as it says it: a tool-call id longer than the
// service takes, an assistant message whose tool calls are not each answered by a tool message
// right after it, or a tool message that answers no call of the assistant message before it.
std::optional<HistoryFault> history_fault(const host::JsonObject& body);

// {"error": {"message", "type", "param": null, "code": null}} with that status.
net::ServerResponse error(int status, std::string message, std::string_view type);
// The 400 of a refused history: an invalid_request_error naming the field at fault, and its code
// where it has one.
net::ServerResponse refusal(HistoryFault fault);

// `call_number` numbers the tool-call ids the script leaves out ("call_<n>_<i>").
net::ServerResponse whole_answer(const std::string& model, const ScriptedTurn& turn, std::size_t call_number);
// Usage comes last, in a chunk of its own, when the request asks for it (stream_options).
net::ServerResponse streamed_answer(const std::string& model, const ScriptedTurn& turn, std::size_t call_number,
                                    bool with_usage);

}  // namespace scripted_model_server::chat_completions
