// Test helpers: a provider whose operations can be made to fail, a log capture on the module's
// logger, a look at the manager's lock, and short ways to store an output and read its data.
#pragma once

#include <future>
#include <memory>

#include "host/logging.hpp"
#include "tavren_agents/utils/testing/log_capture.hpp"
#include "tavren_agents/storage/providers/memory.hpp"
#include "tavren_agents/utils/langgraph/tool_output_management/tool_output_manager.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::utils::langgraph::tool_output_management::testing {

class FlakyProvider : public storage::providers::InMemoryStorageProvider {
 public:
  bool fail_store = false;
  bool fail_retrieve = false;
  bool fail_delete = false;
  bool clear_not_implemented = false;
  int deletes = 0;

  using InMemoryStorageProvider::store;
  void store(const std::string& key, storage::providers::SharedJson data) override {
    if (fail_store) throw storage::providers::StorageError("disk full");
    InMemoryStorageProvider::store(key, std::move(data));
  }
  storage::providers::StoredValue retrieve(const std::string& key) override {
    if (fail_retrieve) throw storage::providers::StorageError("offline");
    return InMemoryStorageProvider::retrieve(key);
  }
  void delete_(const std::string& key) override {
    ++deletes;
    if (fail_delete) throw storage::providers::StorageError("locked");
    InMemoryStorageProvider::delete_(key);
  }
  void clear() override {
    if (clear_not_implemented) throw host::NotImplementedError("Batch clear not implemented for safety reasons");
    InMemoryStorageProvider::clear();
  }
};

// An external provider as far as the statistics are concerned.
class ExternalProvider : public storage::providers::BaseStorageProvider {
 public:
  storage::providers::InMemoryStorageProvider inner;
  using BaseStorageProvider::store;
  void store(const std::string& key, storage::providers::SharedJson data) override { inner.store(key, std::move(data)); }
  storage::providers::StoredValue retrieve(const std::string& key) override { return inner.retrieve(key); }
  bool exists(const std::string& key) override { return inner.exists(key); }
  void delete_(const std::string& key) override { inner.delete_(key); }
  std::vector<std::string> list_keys(const std::string& prefix = "") override { return inner.list_keys(prefix); }
  void clear() override { throw host::NotImplementedError("Batch clear not implemented for safety reasons"); }
  std::string_view class_name() const override { return "ExternalProvider"; }
};

// Captures the tool-output module's log.
class LogCapture : public utils::testing::LogCapture {
 public:
  LogCapture() : utils::testing::LogCapture("tavren_agents.utils.langgraph.tool_output_management") {}
};

// Whether another thread could take the manager's lock now (the calling thread may hold it: the
// lock is re-entrant, so only another thread can tell).
inline bool lock_free_for_others(ToolOutputManager& manager) {
  return std::async(std::launch::async, [&manager] {
           const bool taken = manager.lock().try_lock();
           if (taken) manager.lock().unlock();
           return taken;
         }).get();
}

inline StoreOutputParams params(std::string call_id, std::string thread_id, host::Json data = host::Json("d")) {
  return StoreOutputParams{std::move(call_id), "tool", std::move(data), {}, std::move(thread_id)};
}

// A copy of the data stored for the call, read through a name as get_output's result must be;
// null when none is found.
inline host::Json stored_data(ToolOutputManager& manager, const std::string& call_id, const std::string& thread_id) {
  const auto found = manager.get_output(call_id, thread_id);
  return found && found->data ? *found->data : host::Json(nullptr);
}

}  // namespace tavren_agents::utils::langgraph::tool_output_management::testing
