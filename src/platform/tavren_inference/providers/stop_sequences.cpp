#include "platform/tavren_inference/providers/stop_sequences.hpp"

#include <algorithm>
#include <array>

namespace tavren_inference::providers {

namespace {

constexpr std::array<std::string_view, 3> kStopNames = {"stop", "stop_sequences", "stopSequences"};

void add_once(host::JsonArray& list, const host::Json& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

}  // namespace

bool is_stop_sequences_name(std::string_view name) noexcept {
  return std::find(kStopNames.begin(), kStopNames.end(), name) != kStopNames.end();
}

std::optional<host::Json> stop_sequences_of(const host::JsonObject& hyperparameters) {
  bool given = false;
  host::JsonArray list;
  for (std::string_view name : kStopNames) {
    const host::Json* value = host::find(hyperparameters, name);
    if (!value || value->is_null()) continue;
    given = true;
    if (const auto* items = value->if_array())
      for (const auto& item : *items) add_once(list, item);
    else
      add_once(list, *value);
  }
  if (!given) return std::nullopt;
  return host::Json(std::move(list));
}

}  // namespace tavren_inference::providers
