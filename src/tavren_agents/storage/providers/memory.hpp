// The in-process storage provider: a map that keeps the order in which keys were first stored.
// It holds each value as handed over, no copy and no serialisation: `retrieve` gives back the
// very shared value that `store` was given, so a change the caller makes to it after `store` is
// seen by a later `retrieve`.
//
// Threads: not synchronised. A caller that shares it between threads brings a lock; when a
// ToolOutputManager uses it too, that lock is the manager's lock(), held for every call and for
// every change to a value it holds: the manager reads the provider on whatever thread an agent
// runs, at every model call, and a lock of one's own does not keep those reads out.
#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>

#include "tavren_agents/storage/providers/base.hpp"

namespace tavren_agents::storage::providers {

class InMemoryStorageProvider : public BaseStorageProvider {
 public:
  InMemoryStorageProvider() = default;

  using BaseStorageProvider::store;
  void store(const std::string& key, SharedJson data) override;
  StoredValue retrieve(const std::string& key) override;
  bool exists(const std::string& key) override;
  void delete_(const std::string& key) override;
  std::vector<std::string> list_keys(const std::string& prefix = "") override;
  void clear() override;

  // Approximate bytes taken by the stored values themselves (not by what containers hold, nor by
  // the keys): walks every value.
  std::size_t size_bytes() const;
  std::size_t count() const { return index_.size(); }

  std::string_view class_name() const override { return "InMemoryStorageProvider"; }

 private:
  using Entries = std::list<std::pair<std::string, SharedJson>>;
  Entries entries_;
  std::unordered_map<std::string, Entries::iterator> index_;
};

}  // namespace tavren_agents::storage::providers
