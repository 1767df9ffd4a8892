/*
 * Keeps std::any values in a vector in insertion order; keys stay unique because every write goes
 * through set_any, which looks the key up by linear search first.
 */
#include "platform/langchain_core/live_objects.hpp"

namespace langchain_core {

void LiveObjects::set_any(std::string_view key, std::any value) {
  if (std::any* slot = find(key)) {
    *slot = std::move(value);
    return;
  }
  // Growing the vector may move its entries, so a pointer from an earlier find must not be kept
  // across this call.
  entries_.emplace_back(std::string(key), std::move(value));
}

const std::any* LiveObjects::find(std::string_view key) const noexcept {
  for (const auto& [k, v] : entries_)
    if (k == key) return &v;
  return nullptr;
}

std::any* LiveObjects::find(std::string_view key) noexcept {
  for (auto& [k, v] : entries_)
    if (k == key) return &v;
  return nullptr;
}

bool LiveObjects::erase(std::string_view key) noexcept {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

void LiveObjects::merge_from(const LiveObjects& other) {
  // Copying a std::any that holds a shared_ptr shares the object.
  for (const auto& [k, v] : other.entries_) set_any(k, v);
}

std::vector<std::string> LiveObjects::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [k, v] : entries_) out.push_back(k);
  return out;
}

}  // namespace langchain_core
