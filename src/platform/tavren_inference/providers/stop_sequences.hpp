// Stop sequences as the services take them.
#pragma once

#include <optional>
#include <string_view>

#include "host/json.hpp"

namespace tavren_inference::providers {

// Whether a hyperparameter names the texts at which the model stops: "stop" (chat completions),
// "stop_sequences" (Anthropic) or "stopSequences" (Gemini, Bedrock). A caller may use any of them
// with any provider; each provider sends them under its own name alone.
bool is_stop_sequences_name(std::string_view name) noexcept;

// The stop sequences of `hyperparameters` under all those names as one list, in that order of
// names and without repeats: one name kept and the others dropped would lose texts without a word.
// A name may hold one text, as chat completions allow, while Anthropic, Gemini and Bedrock take
// only a list. A value that is neither a text nor a list goes in as an item, for the service to
// judge; null adds nothing. std::nullopt when no name is given or every one is null.
std::optional<host::Json> stop_sequences_of(const host::JsonObject& hyperparameters);

}  // namespace tavren_inference::providers
