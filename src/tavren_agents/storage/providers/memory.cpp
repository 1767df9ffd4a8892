/*
 * Keeps shared values in a list that holds the order and finds them through a hash index of list
 * iterators. This works because list iterators stay valid while other entries come and go. The two
 * containers must hold the same keys, so each insertion or removal touches both.
 */
#include "tavren_agents/storage/providers/memory.hpp"

namespace tavren_agents::storage::providers {

namespace {

// A value's own footprint: the value object, plus the characters of a string or the slots of a
// container, but not the values a container holds.
std::size_t own_size(const host::Json& value) {
  std::size_t size = sizeof(host::Json);
  if (value.is_string()) size += value.get_string().capacity();
  else if (value.is_array()) size += value.get_array().capacity() * sizeof(host::Json);
  else if (value.is_object()) size += value.get_object().capacity() * sizeof(boost::json::key_value_pair);
  return size;
}

}  // namespace

void InMemoryStorageProvider::store(const std::string& key, SharedJson data) {
  try {
    value_to_store(data);  // refuses a null pointer
    if (auto found = index_.find(key); found != index_.end()) {
      // Only the pointer is swapped, so the key keeps its place in the order and the index needs
      // no change.
      found->second->second = std::move(data);
      return;
    }
    entries_.emplace_back(key, std::move(data));
    try {
      index_.emplace(key, std::prev(entries_.end()));
    } catch (...) {
      // If indexing fails, the new entry is taken out again; otherwise list_keys would show a key
      // that retrieve cannot find.
      entries_.pop_back();
      throw;
    }
  } catch (const std::exception& e) {
    throw StorageError(std::string("Failed to store data in memory: ") + e.what(), std::current_exception());
  }
}

StoredValue InMemoryStorageProvider::retrieve(const std::string& key) {
  const auto found = index_.find(key);
  if (found == index_.end()) throw host::KeyError("Key '" + key + "' not found in memory storage");
  return found->second->second;
}

bool InMemoryStorageProvider::exists(const std::string& key) { return index_.count(key) > 0; }

void InMemoryStorageProvider::delete_(const std::string& key) {
  const auto found = index_.find(key);
  if (found == index_.end()) return;
  // The list entry goes first, since its iterator is read from the index node that the next line
  // destroys.
  entries_.erase(found->second);
  index_.erase(found);
}

std::vector<std::string> InMemoryStorageProvider::list_keys(const std::string& prefix) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : entries_)
    if (key.compare(0, prefix.size(), prefix) == 0) keys.push_back(key);
  return keys;
}

void InMemoryStorageProvider::clear() {
  index_.clear();
  entries_.clear();
}

std::size_t InMemoryStorageProvider::size_bytes() const {
  std::size_t total = 0;
  for (const auto& entry : entries_) total += own_size(*entry.second);
  return total;
}

}  // namespace tavren_agents::storage::providers
