// Tool-call ids as every model service takes them.
//
// A call's id stays with the conversation: the model gives it, or the library makes one up for a
// call the model left unnamed; the call's result names it, its stored output is kept under it,
// and a thread may later go to another service. So an id keeps the strictest rules among the
// services: at least one character (Converse) and at most 40 (chat completions), each a letter,
// a digit, "_" or "-" (the tool-use ids of Converse and Messages).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavren_inference {

inline constexpr std::size_t MAX_TOOL_CALL_ID_LENGTH = 40;

// A new id for a call the model left unnamed: "call_" and 24 random hex digits, so that no two
// calls of a thread share one. Any thread.
std::string new_tool_call_id();

// Whether `id` keeps the rules above (and so goes to every service as it is).
bool keeps_tool_call_id_rules(std::string_view id) noexcept;

// Whether `id` has the form of new_tool_call_id(): an id the library made up, which no service
// gave.
bool is_made_up_tool_call_id(std::string_view id) noexcept;

// `id` itself when it keeps the rules above. Otherwise its first characters (each one outside
// the rules as "_"), cut to leave room for "_" and 8 hex digits of the SHA-256 of the whole id:
// the same id always becomes the same text, and ids that differ only past the cut (by a position
// or a count at their end) stay apart.
std::string fit_tool_call_id(std::string_view id);

// An id of the rules for a call given `id` that no other call holds, where `taken(candidate)`
// says whether one does: fit_tool_call_id(id) when that is free, else the first free one of
// `id` + "_2", "_3", ..., each fitted.
template <class Taken>
std::string free_tool_call_id(std::string_view id, Taken&& taken) {
  std::string candidate = fit_tool_call_id(id);
  for (std::size_t n = 2; taken(std::string_view(candidate)); ++n)
    candidate = fit_tool_call_id(std::string(id) + "_" + std::to_string(n));
  return candidate;
}

}  // namespace tavren_inference
