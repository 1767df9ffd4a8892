#include "platform/tavren_inference/providers/thinking_budget.hpp"

#include <string>

#include "host/errors.hpp"

namespace tavren_inference::providers {

std::optional<std::int64_t> thinking_budget(const host::JsonObject& hyperparameters) {
  const host::Json* thinking = host::find(hyperparameters, "thinking");
  if (!thinking || !thinking->is_object() || host::get_string(thinking->as_object(), "type") != "enabled")
    return std::nullopt;
  // A budget that is no whole number (or none at all) is the service's to judge.
  const std::int64_t budget = host::get_int(thinking->as_object(), "budget_tokens", -1);
  if (budget < 0) return std::nullopt;
  return budget;
}

void check_limit_above_budget(std::string_view label, const host::Json& max_tokens, std::int64_t budget) {
  if (!max_tokens.is_number() || max_tokens.to_number<double>() > static_cast<double>(budget)) return;
  throw host::ValueError(std::string(label) + " max_tokens (" + host::to_json_text(max_tokens) +
                         ") must be greater than the thinking budget_tokens (" + std::to_string(budget) +
                         "): raise max_tokens or leave it out");
}

}  // namespace tavren_inference::providers
