// The generateContent wire format of the scripted model server: a scripted turn as one
// GenerateContentResponse (generateContent), or as a series of them (streamGenerateContent: one
// server-sent event each with alt=sse, a JSON array of them otherwise). Text and function calls
// are parts of the one candidate's "model" content (the first function call with a
// thoughtSignature, as the thinking models send it); the last piece carries the finish reason and
// usageMetadata.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/json.hpp"
#include "net/http_server.hpp"
#include "scripted_model_server/model_script.hpp"

namespace scripted_model_server::generate_content {

// Whether the request's last content holds a function response (conversation mode answers it).
bool ends_with_function_response(const host::JsonObject& body);

// What the service refuses in a request's history, as it says it: function responses that do not
// follow a content of function calls, or that differ from its calls in number; function calls
// right after another model content (not after a user's or a function response); and, for a model
// that requires them (gemini-3...), a function call of the current turn sent back without its
// thoughtSignature. Stricter than the service, in words of its own: a function response that
// does not answer its own call (the call of its id, else the call in its place) by id and name.
std::optional<HistoryFault> history_fault(std::string_view model, const host::JsonObject& body);

// {"error": {"code", "message", "status"}} with that status, the status named as the service
// names it ("RESOURCE_EXHAUSTED" for 429, ...). A `retry_after` of whole seconds becomes the
// error's RetryInfo detail, a text a Retry-After header.
net::ServerResponse error(int status, std::string message);
net::ServerResponse error(int status, std::string message, const host::Json& retry_after);

// The finish reason of a turn as a candidate's finishReason: "STOP" for an ordinary end (with or
// without function calls), "MAX_TOKENS" for "length", "SAFETY" for "content_filter"; any other
// scripted reason as it stands.
std::string finish_reason(const ScriptedTurn& turn);

net::ServerResponse whole_answer(const std::string& model, const ScriptedTurn& turn);
net::ServerResponse streamed_answer(const std::string& model, const ScriptedTurn& turn, bool sse);

}  // namespace scripted_model_server::generate_content
