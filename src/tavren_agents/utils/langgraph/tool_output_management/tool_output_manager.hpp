// The per-thread store of tool outputs: metadata records in memory, the data in a storage
// provider under "<thread id>:<call id>" (ids escaped as the provider's key form requires).
// Bounded by a count over all threads (the oldest output is evicted first) and swept for expired
// outputs every `cleanup_interval` stores. One re-entrant lock serialises every operation.
//
// Threads: a served agent's tool calls and model calls reach one manager from several threads at
// once; every operation takes the lock. The provider is reached only under it, and so is what the
// application does with the same provider or with a value it holds (see lock()).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "tavren_agents/utils/langgraph/tool_output_management/found_tool_output.hpp"
#include "tavren_agents/utils/langgraph/tool_output_management/records.hpp"

namespace tavren_agents::utils::langgraph::tool_output_management {

// A map that keeps insertion order and finds keys in constant time.
template <class V>
class InsertionOrderedMap {
 public:
  using Entries = std::list<std::pair<std::string, V>>;
  V* find(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  const V* find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  // Puts the value at the end; an existing key is moved to the end.
  V& insert_last(const std::string& key, V value) {
    erase(key);
    entries_.emplace_back(key, std::move(value));
    index_[key] = std::prev(entries_.end());
    return entries_.back().second;
  }
  bool erase(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    entries_.erase(it->second);
    index_.erase(it);
    return true;
  }
  void clear() {
    entries_.clear();
    index_.clear();
  }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const Entries& entries() const noexcept { return entries_; }

 private:
  Entries entries_;
  std::unordered_map<std::string, typename Entries::iterator> index_;
};

class ToolOutputManager {
 public:
  using ThreadOutputs = InsertionOrderedMap<ToolOutput>;

  explicit ToolOutputManager(ToolOutputConfig config);

  ToolOutputConfig config;

  // Replaces an earlier output of the same call id and thread. The data goes to the provider as
  // one shared value, moved out of `params` (handed over as an rvalue, it is never copied). A
  // failed provider write is logged and rethrown; the store is then exactly as it was before the
  // call.
  void store_output(StoreOutputParams params);
  // A full record with the data read from the provider; absent when the thread holds no such
  // output or its data cannot be read (data found missing also drops the record). With the
  // in-memory provider the record's data is the stored value itself, not a copy: while others
  // may change it, it is read under lock(). Name the result before reaching into it
  // (found_tool_output.hpp says why).
  FoundToolOutput get_output(const std::string& call_id, const std::optional<std::string>& thread_id);
  // For one thread, or for any thread when the id is absent or empty.
  bool has_outputs(const std::optional<std::string>& thread_id = std::nullopt);
  // JSON array of the thread's newest outputs (reference, tool, description, agent, preview).
  // Each listed entry's preview is one read from the provider, made under the lock; an entry
  // whose data the provider no longer holds, or cannot give, has no preview.
  std::string generate_summary(const std::string& thread_id, std::int64_t max_entries = 10);
  void clear_all();
  // "total_outputs", "total_size_bytes", "external_storage_count", "memory_storage_count",
  // "storage_provider_type".
  host::JsonObject get_storage_stats();

  std::string _get_storage_key(const std::string& thread_id, const std::string& call_id) const;
  bool _is_external_storage() const;
  static std::int64_t _calculate_size(const host::Json& data);

  std::string _generate_json_summary(const std::string& thread_id, std::int64_t max_entries);
  static host::JsonObject _format_tool_args(const host::JsonObject* tool_args);
  static host::Json _truncate_value(const host::Json& value);
  static std::string _truncate_string(const std::string& value);
  static host::JsonArray _truncate_collection(const host::JsonArray& collection, const std::string& item_type);
  static host::JsonObject _truncate_dict(const host::JsonObject& value);

  std::int64_t call_count() const noexcept { return call_count_; }
  std::int64_t total_size_bytes() const noexcept { return total_size_bytes_; }
  BaseStorageProvider& storage_provider() const noexcept { return *storage_provider_; }
  // Read access for inspection, under lock().
  const InsertionOrderedMap<ThreadOutputs>& outputs() const noexcept { return outputs_; }
  // The manager's re-entrant lock, held whenever it reaches its provider: at each store, lookup
  // and summary (every model call of an agent), on whatever thread the agent runs. Code of the
  // application that uses the same provider, or changes a value it holds, holds this lock
  // meanwhile, and no lock of its own, which would not keep the manager's reads out:
  //   std::lock_guard guard(manager.lock());
  //   provider->store(storage::providers::make_storage_key(thread_id, call_id), value);
  std::recursive_mutex& lock() noexcept { return lock_; }

 private:
  void store_locked(StoreOutputParams& params);
  std::size_t count_outputs() const;
  void _evict_oldest();
  void _cleanup_expired();
  void _cleanup_single_output(const std::string& call_id, const std::string& thread_id);
  // Drops the record and its size, leaving the provider alone.
  void drop_record(const std::string& call_id, const std::string& thread_id);

  InsertionOrderedMap<ThreadOutputs> outputs_;
  std::int64_t call_count_ = 0;
  std::int64_t total_size_bytes_ = 0;
  std::recursive_mutex lock_;
  std::shared_ptr<BaseStorageProvider> storage_provider_;
};

}  // namespace tavren_agents::utils::langgraph::tool_output_management
