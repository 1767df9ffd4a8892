// Tool calls that a turn cut short left without a result, and tool answers away from their calls.
//
// The graph stores the model's answer before its tools run. A turn that stops there (its caller
// timed out, closed the stream or was cancelled, or the run reached its last allowed step) leaves
// the thread with tool calls that nothing answered (a cut turn keeps the answers of the calls that
// had finished), and the model services refuse every later request that carries such a call. They
// refuse as well a tool answer that does not directly follow the message of its call, as one may
// in a history brought in from elsewhere. The model node therefore sends a conversation in which
// every call is answered right after its message: by its own answer, wherever that stood, or by a
// tool message saying the call was interrupted.
#pragma once

#include <optional>
#include <string_view>

#include "host/json.hpp"

namespace tavren_agents::agent {

// The text of the tool message that answers a call its turn left open.
inline constexpr std::string_view INTERRUPTED_TOOL_CALL_TEXT =
    "Interrupted: the turn ended before this tool call returned, so it has no result.";

// The messages (JSON state form) with the answers of each AI message's calls right after it: in
// the order they stand where they all did already, else in the order of the calls, with an
// interrupted answer for each call that has none. A tool message answers the latest call of its id
// before it; of the calls of one message that share an id (an empty one included), the one whose
// tool and arguments the message names, else the first still unanswered of the tool it names (by
// the tools node's record or the message's own "name"), else the first still unanswered; those
// answers go in the order of their calls, since the services pair a repeated id's results with
// its calls in order. A tool message that answers no call, or only calls answered already, is left out.
// Nothing when every call is answered right after its message, in that order where ids repeat,
// and no tool message is left over (the common case, which copies nothing). Logs a warning for
// each message it leaves out, and for each call it answers as interrupted while that call's
// message is the latest AI message (the first request after the turn that left it open; later
// ones log it at debug level). Keeps nothing between calls.
std::optional<host::JsonArray> answer_interrupted_tool_calls(const host::JsonArray& messages,
                                                             std::string_view agent_name);

// Whether a message (JSON state form) is an AI message with tool calls.
bool calls_tools_json(const host::Json& message) noexcept;

}  // namespace tavren_agents::agent
