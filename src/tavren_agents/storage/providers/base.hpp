// The storage provider contract: a key-value store of values under text keys, with StorageError
// for a failed storage operation. A missing key in retrieve is host::KeyError, never StorageError;
// a provider that cannot list or clear raises host::NotImplementedError.
//
// Values are JSON. A string that is not valid UTF-8 stands for raw bytes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"

namespace tavren_agents::storage::providers {

class StorageError : public host::Exception {
 public:
  using host::Exception::Exception;
  std::string_view kind() const noexcept override { return "StorageError"; }
};

// The storage key of one tool output: the thread id, ":" and the call id. Within each id "%" and
// ":" are written as "%25" and "%3A", so that ids holding either cannot make two conversations
// share a key; keys of ids without them are the ids joined as they are.
std::string make_storage_key(std::string_view thread_id, std::string_view call_id);

// A stored value: the caller hands it over and gets it back by shared ownership, so a provider
// that keeps values in the process holds the caller's own value, neither copied in nor out, and
// a change the caller makes to it shows in later reads. A provider that serialises (the object
// storage) keeps bytes instead and hands out a new value at each read. Never null.
//
// Threads: one value may then be reached from several threads (the tool-output manager's callers
// among them); it may be read from several at once, and whoever changes it must keep the others
// from reading it meanwhile.
using SharedJson = std::shared_ptr<host::Json>;

class BaseStorageProvider {
 public:
  virtual ~BaseStorageProvider() = default;

  // Replaces whatever is stored under the key. StorageError when the write fails, a null `data`
  // among the failures.
  virtual void store(const std::string& key, SharedJson data) = 0;
  // A plain value goes in as a new shared value of its own, which the caller does not hold (a bare
  // 0 or nullptr fits both overloads: write host::Json(0)). A provider that overrides store says
  // `using BaseStorageProvider::store;` to keep this one.
  void store(const std::string& key, const host::Json& data) { store(key, std::make_shared<host::Json>(data)); }
  // The stored value, never null. host::KeyError when nothing is stored under the key;
  // StorageError when reading fails.
  virtual SharedJson retrieve(const std::string& key) = 0;
  virtual bool exists(const std::string& key) = 0;
  // A key under which nothing is stored is no error. ("delete" is a C++ keyword.)
  virtual void delete_(const std::string& key) = 0;
  // The stored keys that begin with the prefix (all of them for the empty prefix).
  virtual std::vector<std::string> list_keys(const std::string& prefix = "") = 0;
  // Removes all stored data, irreversibly.
  virtual void clear() = 0;
  // A URL through which the value can be fetched directly, where the provider supports that.
  // This default logs a warning and returns nothing.
  virtual std::optional<std::string> get_presigned_url(const std::string& key, int expires_hours = 24);

  // The provider's class name, as statistics and logs name it.
  virtual std::string_view class_name() const = 0;
};

// The value `data` points to; host::ValueError for a null pointer, which stands for no value.
const host::Json& value_to_store(const SharedJson& data);

}  // namespace tavren_agents::storage::providers
