// The output limit of a request with extended thinking. The thinking tokens count towards
// max_tokens, and the services refuse a request whose max_tokens is not above the thinking
// budget ("budget_tokens").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "host/json.hpp"

namespace tavren_inference::providers {

// The budget_tokens of a "thinking" hyperparameter that turns thinking on ({"type": "enabled",
// "budget_tokens": N}); std::nullopt when thinking is off or names no whole budget.
std::optional<std::int64_t> thinking_budget(const host::JsonObject& hyperparameters);

// Refuses, before anything is sent, a numeric `max_tokens` at or below `budget`, with a
// host::ValueError that names the provider (`label`) and both numbers; the service would refuse
// the request with an error that names neither.
void check_limit_above_budget(std::string_view label, const host::Json& max_tokens, std::int64_t budget);

}  // namespace tavren_inference::providers
