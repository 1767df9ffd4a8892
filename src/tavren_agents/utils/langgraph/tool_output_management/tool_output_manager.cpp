/*
 * Keeps a metadata record for each tool output, grouped by thread, while the data itself lies in a
 * storage provider under a key made from both ids. A store writes to the provider first and
 * touches the records and totals only once that has worked; it then makes room, adds the new
 * record and may sweep expired ones. A lookup goes the other way: the record is found first, then
 * its data is fetched. The public operations here take the lock, and the private helpers count on
 * it being held. Records, running byte total and provider must change together, so removals go
 * through shared helpers.
 */
#include "tavren_agents/utils/langgraph/tool_output_management/tool_output_manager.hpp"

#include <vector>

#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/pyformat.hpp"
#include "tavren_agents/storage/providers/memory.hpp"

namespace tavren_agents::utils::langgraph::tool_output_management {

namespace {

host::Logger& tool_output_manager_logger() { return module_logger(); }

// For log lines only: an absent id prints as None, while an empty one prints as empty text.
std::string thread_text(const std::optional<std::string>& thread_id) { return thread_id ? *thread_id : "None"; }

// The fixed per-object overhead of a text object in the estimate of a value's in-memory size.
constexpr std::int64_t TEXT_OBJECT_OVERHEAD = 49;

}  // namespace

// The provider may be one a user hands the manager: its calls may throw anything, not only a
// std::exception, and each failure is handled as an ordinary one is.
ToolOutputManager::ToolOutputManager(ToolOutputConfig config_in) : config(std::move(config_in)) {
  // A null provider in the config is replaced here, so the other methods use storage_provider_
  // without a null check. config.storage_provider itself stays null in that case.
  storage_provider_ = config.storage_provider ? config.storage_provider
                                              : std::make_shared<storage::providers::InMemoryStorageProvider>();
}

// The ids are escaped: joined plainly, a thread id holding ":" could name another
// conversation's data ("a:b" + "c" and "a" + "b:c" would share a key).
std::string ToolOutputManager::_get_storage_key(const std::string& thread_id, const std::string& call_id) const {
  return storage::providers::make_storage_key(thread_id, call_id);
}

bool ToolOutputManager::_is_external_storage() const {
  // The cast also succeeds for classes derived from the in-memory provider, so those count as
  // memory storage in the statistics.
  return dynamic_cast<storage::providers::InMemoryStorageProvider*>(storage_provider_.get()) == nullptr;
}

std::int64_t ToolOutputManager::_calculate_size(const host::Json& data) {
  if (data.is_string()) return static_cast<std::int64_t>(data.get_string().size());
  if (data.is_object() || data.is_array()) {
    try {
      // Counts the serialised text, spaces included: an object holding a = 1 becomes {"a": 1},
      // which is 8.
      return static_cast<std::int64_t>(host::py_json_dumps(data).size());
    } catch (const std::exception&) {
      // Falls through to the text-form estimate.
    }
  }
  // Numbers and other plain values land here, as do containers that could not be serialised. The
  // number 7 has a text of one character, giving 49 + 1 = 50.
  return TEXT_OBJECT_OVERHEAD + static_cast<std::int64_t>(host::py_str(data).size());
}

// Adds up the size of each thread's map, so the cost grows with the number of threads, not of
// outputs.
std::size_t ToolOutputManager::count_outputs() const {
  std::size_t count = 0;
  for (const auto& [thread_id, thread_outputs] : outputs_.entries()) count += thread_outputs.size();
  return count;
}

// Wraps store_locked so that a failure of whatever kind is logged with both ids and passed on to
// the caller. A failed provider write has already been logged inside, so it leaves two error
// lines.
void ToolOutputManager::store_output(StoreOutputParams params) {
  std::lock_guard guard(lock_);
  try {
    store_locked(params);
  } catch (...) {
    tool_output_manager_logger().error("Failed to store tool output for " + params.call_id + " in thread " + params.thread_id + ": " +
                   host::current_error_message());
    throw;
  }
}

void ToolOutputManager::store_locked(StoreOutputParams& params) {
  const std::string& call_id = params.call_id;
  const std::string& thread_id = params.thread_id;
  const ThreadOutputs* existing_thread = outputs_.find(thread_id);
  // Decided before the write, while the earlier record is still there. The pointer is not used
  // after this, because the removals further down may erase the thread's map.
  const bool replacing = existing_thread != nullptr && existing_thread->find(call_id) != nullptr;
  if (replacing)
    tool_output_manager_logger().warning("Overwriting existing tool output for call_id: " + call_id + " in thread: " + thread_id);

  // Must come before the provider write, which moves the data out of params; measured later, the
  // size would be that of a moved-from value.
  const std::int64_t size = _calculate_size(params.data);
  const std::string provider_name(storage_provider_->class_name());

  // The provider is written before anything is removed, so that a failed write leaves the
  // earlier output, any output eviction would take and all totals as they were.
  const std::string key = _get_storage_key(thread_id, call_id);
  try {
    tool_output_manager_logger().debug("Storing data with key: {}", key);
    storage_provider_->store(key, std::make_shared<host::Json>(std::move(params.data)));
    tool_output_manager_logger().debug("Stored in {} for {} (thread: {}): {} bytes", provider_name, call_id, thread_id, size);
  } catch (const storage::providers::StorageError& error) {
    tool_output_manager_logger().error("Storage error for " + call_id + " in thread " + thread_id + ": " + error.message());
    throw;
  } catch (...) {
    tool_output_manager_logger().error("Unexpected error storing output for " + call_id + " in thread " + thread_id + ": " +
                   host::current_error_message());
    throw;
  }

  // The new data already lies under the key, so the replaced record goes without a deletion.
  if (replacing) drop_record(call_id, thread_id);
  const auto bound = config.max_stored_outputs;
  // The new record is not in yet, hence >= and not >: with a bound of 3 and 3 outputs held, one
  // goes and the insertion brings the count back to 3. A bound of 0 or below still leaves the
  // newest output, since it is added after the eviction.
  if (static_cast<std::int64_t>(count_outputs()) >= bound) _evict_oldest();

  // Looked up afresh because dropping the replaced record or evicting may just have erased this
  // thread's map along with its last record.
  ThreadOutputs* thread_outputs = outputs_.find(thread_id);
  if (thread_outputs == nullptr) thread_outputs = &outputs_.insert_last(thread_id, ThreadOutputs{});
  ToolOutput record;
  record.call_id = call_id;
  record.tool_name = params.tool_name;
  // Eviction and expiry both go by this time, so replacing an output makes it young again.
  record.timestamp = std::chrono::system_clock::now();
  record.size_bytes = size;
  record.tool_args = params.tool_args;
  record.data_description = params.description;
  record.tags = params.tags;
  record.agent_name = params.agent_name;
  thread_outputs->insert_last(call_id, std::move(record));
  total_size_bytes_ += size;
  // Counts completed stores, replacements included; a failed write never gets this far.
  ++call_count_;

  // An interval of 3 sweeps after stores 3, 6, 9 and so on. The test for > 0 turns sweeping off at
  // 0 and keeps the remainder from dividing by zero. The record just added is part of the sweep.
  if (config.cleanup_interval > 0 && call_count_ % config.cleanup_interval == 0) _cleanup_expired();
  // The level is checked first so that the outputs are not counted for a line nobody will see.
  if (tool_output_manager_logger().is_enabled_for(host::LogLevel::DEBUG)) {
    tool_output_manager_logger().debug("Stored output for {} (thread: {}): {} bytes in {}, total: {} outputs ({} bytes)", call_id,
                   thread_id, size, provider_name, count_outputs(), total_size_bytes_);
  }
}

void ToolOutputManager::_evict_oldest() {
  const ToolOutput* oldest = nullptr;
  const std::string* oldest_thread = nullptr;
  for (const auto& [thread_id, thread_outputs] : outputs_.entries()) {
    for (const auto& [call_id, record] : thread_outputs.entries()) {
      // The strict comparison lets the first one met win when timestamps are equal: earlier
      // threads first, then earlier records within a thread.
      if (oldest == nullptr || record.timestamp < oldest->timestamp) {
        oldest = &record;
        oldest_thread = &thread_id;
      }
    }
  }
  if (oldest == nullptr || oldest_thread->empty() || oldest->call_id.empty()) return;
  // Copied because the pointers lead into the maps: once drop_record has erased the entry they
  // dangle, yet the ids are still needed for the provider key and the log line.
  const std::string call_id = oldest->call_id;
  const std::string thread_id = *oldest_thread;
  _cleanup_single_output(call_id, thread_id);
  tool_output_manager_logger().debug("Evicted oldest output: " + call_id + " from thread " + thread_id);
}

void ToolOutputManager::_cleanup_expired() {
  const auto max_age = std::chrono::minutes(config.max_age_minutes);
  // Ids are gathered first and removed afterwards, since removing an output erases entries, or a
  // whole thread, from the lists being walked.
  std::vector<std::pair<std::string, std::vector<std::string>>> expired;
  for (const auto& [thread_id, thread_outputs] : outputs_.entries()) {
    std::vector<std::string> call_ids;
    for (const auto& [call_id, record] : thread_outputs.entries())
      if (record.is_expired(max_age)) call_ids.push_back(call_id);
    if (!call_ids.empty()) expired.emplace_back(thread_id, std::move(call_ids));
  }
  std::size_t count = 0;
  for (const auto& [thread_id, call_ids] : expired) {
    for (const auto& call_id : call_ids) {
      _cleanup_single_output(call_id, thread_id);
      tool_output_manager_logger().debug("Cleaned up expired output: " + call_id + " from thread " + thread_id);
      ++count;
    }
  }
  if (count > 0) tool_output_manager_logger().debug("Cleaned up " + std::to_string(count) + " expired outputs across all threads");
}

// Does nothing when either id is unknown. The size is subtracted before the erase, which ends the
// record's life. A thread left without records is erased too, so no empty maps pile up.
void ToolOutputManager::drop_record(const std::string& call_id, const std::string& thread_id) {
  ThreadOutputs* thread_outputs = outputs_.find(thread_id);
  if (thread_outputs == nullptr) return;
  if (const ToolOutput* record = thread_outputs->find(call_id)) {
    total_size_bytes_ -= record->size_bytes;
    thread_outputs->erase(call_id);
    if (thread_outputs->empty()) outputs_.erase(thread_id);
  }
}

// A failing delete is only logged: during an eviction the new data is already in the provider but
// has no record yet, and an exception here would leave it that way.
void ToolOutputManager::_cleanup_single_output(const std::string& call_id, const std::string& thread_id) {
  drop_record(call_id, thread_id);
  try {
    storage_provider_->delete_(_get_storage_key(thread_id, call_id));
  } catch (...) {
    tool_output_manager_logger().warning("Failed to delete " + call_id + " from thread " + thread_id + " storage: " +
                                         host::current_error_message());
  }
}

FoundToolOutput ToolOutputManager::get_output(const std::string& call_id,
                                              const std::optional<std::string>& thread_id) {
  std::lock_guard guard(lock_);
  // Without a thread id nothing is found; other threads are not searched for the call id.
  const ThreadOutputs* thread_outputs = thread_id ? outputs_.find(*thread_id) : nullptr;
  const ToolOutput* record = thread_outputs ? thread_outputs->find(call_id) : nullptr;
  if (record == nullptr) {
    tool_output_manager_logger().debug("Call ID " + call_id + " not found in thread " + thread_text(thread_id));
    return std::nullopt;
  }
  try {
    const std::string key = _get_storage_key(*thread_id, call_id);
    tool_output_manager_logger().debug("Retrieving data with key: {}", key);
    // The data goes into the returned record only; the one kept in the map stays metadata.
    return record->with_data(storage_provider_->retrieve(key));
  } catch (const host::KeyError&) {
    // Missing data makes the record useless, so it is dropped. The failures handled below may
    // pass, so they keep the record and a later read can succeed.
    tool_output_manager_logger().warning("Data missing for " + call_id + " in thread " + *thread_id + ", cleaning up metadata");
    drop_record(call_id, *thread_id);
  } catch (const storage::providers::StorageError& error) {
    tool_output_manager_logger().error("Storage error retrieving " + call_id + " from thread " + *thread_id + ": " + error.message());
  } catch (...) {
    tool_output_manager_logger().error("Unexpected error retrieving " + call_id + " from thread " + *thread_id + ": " +
                                       host::current_error_message());
  }
  return std::nullopt;
}

bool ToolOutputManager::has_outputs(const std::optional<std::string>& thread_id) {
  std::lock_guard guard(lock_);
  // An empty id asks about all threads here, whereas get_output looks it up like any other id.
  if (thread_id && !thread_id->empty()) {
    const ThreadOutputs* thread_outputs = outputs_.find(*thread_id);
    return thread_outputs != nullptr && !thread_outputs->empty();
  }
  return count_outputs() > 0;
}

void ToolOutputManager::clear_all() {
  // Locked like every other operation: a served agent's tool calls reach the manager from
  // several threads, and clearing must not interleave with a store.
  std::lock_guard guard(lock_);
  try {
    storage_provider_->clear();
  } catch (const host::NotImplementedError&) {
    // A provider that cannot clear itself is emptied key by key. The keys come from the records,
    // so this has to run before outputs_ is cleared; one failed delete does not stop the rest.
    for (const auto& [thread_id, thread_outputs] : outputs_.entries()) {
      for (const auto& [call_id, record] : thread_outputs.entries()) {
        try {
          storage_provider_->delete_(_get_storage_key(thread_id, call_id));
        } catch (...) {
          tool_output_manager_logger().warning("Failed to delete " + call_id + " from thread " + thread_id + " during clear_all: " +
                           host::current_error_message());
        }
      }
    }
  } catch (...) {
    tool_output_manager_logger().error("Failed to clear storage: " + host::current_error_message());
  }
  // Reached even when the provider failed, so the manager ends up empty either way. call_count_ is
  // left alone, and the sweep rhythm carries on across a clear.
  outputs_.clear();
  total_size_bytes_ = 0;
  tool_output_manager_logger().info("Cleared all stored outputs");
}

host::JsonObject ToolOutputManager::get_storage_stats() {
  // Locked for the same reason as clear_all: the counts are read while stores may run.
  std::lock_guard guard(lock_);
  const auto total = static_cast<std::int64_t>(count_outputs());
  // One provider holds all the data, so one of the two counts is the total and the other zero:
  // three outputs in an external provider give 3 and 0.
  const std::int64_t external = _is_external_storage() ? total : 0;
  host::JsonObject stats;
  stats["total_outputs"] = total;
  stats["total_size_bytes"] = total_size_bytes_;
  stats["external_storage_count"] = external;
  stats["memory_storage_count"] = total - external;
  stats["storage_provider_type"] = std::string(storage_provider_->class_name());
  return stats;
}

}  // namespace tavren_agents::utils::langgraph::tool_output_management
