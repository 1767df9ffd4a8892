// The storage provider contract: a key-value store of values under text keys, with StorageError
// for a failed storage operation. A missing key in retrieve is host::KeyError, never StorageError;
// a provider that cannot list or clear raises host::NotImplementedError.
//
// Values are JSON. A string that is not valid UTF-8 stands for raw bytes.
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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
// storage) keeps bytes instead and hands out a new value at each read.
//
// Threads: one value may then be reached from several threads; it may be read from several at
// once, and whoever changes it holds, meanwhile, the lock that its provider's users share (for a
// provider that a ToolOutputManager uses, the manager's lock()).
using SharedJson = std::shared_ptr<host::Json>;

// What `retrieve` hands back: the stored value, shared (never null). Read it into a name first,
// then reach into it (v.at("rows"), v->at("rows"), for (const auto& row : v->as_array())):
//
//   host::Json v = p.retrieve(k);           a copy of the caller's own
//   const host::Json& v = p.retrieve(k);    the same copy, kept alive by the reference
//   auto v = p.retrieve(k);                 the stored value itself, alive as long as `v` is,
//   SharedJson v = p.retrieve(k);           whatever becomes of the key; a change made through
//                                           it (v->as_object()["n"] = 1) is the stored value's,
//                                           and a later retrieve sees it
//
// `*`, `->` and shared() on what retrieve has just returned do not compile. That temporary dies
// with its statement, and with it the value of a provider that hands out one of its own at each
// read (the object storage, most providers of one's own): a reference taken through it
// (`const auto& rows = p.retrieve(k)->at("rows")`, a loop over `p.retrieve(k)->as_array()`)
// would read freed memory there, though the same line seems right on the in-memory provider,
// which keeps the value.
class StoredValue {
 public:
  // The value itself; host::ValueError for a null pointer, which is no value.
  StoredValue(SharedJson shared);
  // A value of its own, as a provider that keeps copies or decodes bytes returns it.
  StoredValue(host::Json value) : shared_(std::make_shared<host::Json>(std::move(value))) {}

  operator host::Json() const { return *shared_; }
  operator SharedJson() const& noexcept { return shared_; }
  operator SharedJson() && noexcept { return std::move(shared_); }

  const SharedJson& shared() const& noexcept { return shared_; }
  host::Json& operator*() const& noexcept { return *shared_; }
  host::Json* operator->() const& noexcept { return shared_.get(); }
  // Refused on a temporary, for the reason above; `const&&` takes every rvalue.
  const SharedJson& shared() const&& = delete;
  host::Json& operator*() const&& = delete;
  host::Json* operator->() const&& = delete;

 private:
  SharedJson shared_;
};

// What `store` takes as a plain value: whatever a host::Json is made from, but a shared value,
// which is stored itself.
template <class T>
concept PlainStoredValue = !std::same_as<std::remove_cvref_t<T>, SharedJson> &&
                           !std::same_as<std::remove_cvref_t<T>, StoredValue> &&
                           std::constructible_from<host::Json, T>;

// A provider of one's own derives from this class and implements the operations without a body
// (the contract's six and class_name) with these signatures (its `retrieve` may return a plain
// host::Json, which is then handed out as a value of its own), and says
// `using BaseStorageProvider::store;`, so that the plain forms of `store` stay callable on its
// own type.
//
// Threads: nothing here is synchronised; a caller that shares a provider between threads brings
// the lock. A ToolOutputManager reaches its provider on whatever thread an agent runs (its summary
// reads it at every model call) under the manager's lock(): whoever else uses that provider, or
// changes a value it holds, holds the manager's lock meanwhile, and no lock of its own.
class BaseStorageProvider {
 public:
  virtual ~BaseStorageProvider() = default;

  // Keeps the shared value itself under the key, replacing whatever was stored there.
  // StorageError when the write fails, a null `data` among the failures.
  virtual void store(const std::string& key, SharedJson data) = 0;
  // A plain value goes in as a new shared value of its own, which the caller does not hold:
  // store(k, 0), store(k, "text"), store(k, {{"a", 1}}), store(k, value). A template, so that 0
  // matches it exactly and stays the number, not the null below; a braced list, which names no
  // type, makes a host::Json.
  template <class T = host::Json>
    requires PlainStoredValue<T>
  void store(const std::string& key, T&& data) {
    store(key, std::make_shared<host::Json>(std::forward<T>(data)));
  }
  // store(k, {}) and store(k, nullptr) store JSON's null, as host::Json v = {} and
  // host::Json v = nullptr make it: a null value is a value like any other.
  void store(const std::string& key, std::nullptr_t) {
    store(key, std::make_shared<host::Json>(nullptr));
  }
  // The stored value. host::KeyError when nothing is stored under the key; StorageError when
  // reading fails.
  virtual StoredValue retrieve(const std::string& key) = 0;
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
