// The storage provider that keeps each value as one object of an object store, under a key
// prefix, as JSON or in the binary form, with the object metadata "storage_key" and "format".
#pragma once

#include <memory>

#include "tavren_agents/storage/base.hpp"
#include "tavren_agents/storage/providers/base.hpp"

namespace tavren_agents::storage::providers {

class ObjectStorageProvider : public BaseStorageProvider {
 public:
  // A non-empty prefix loses its trailing slashes and gains exactly one. No client call is made.
  explicit ObjectStorageProvider(std::shared_ptr<BaseObjectStorageClient> client, std::string prefix = "",
                                 bool use_json = false);

  using BaseStorageProvider::store;
  // Writes the value's bytes: a later change to the caller's value does not reach the object.
  void store(const std::string& key, SharedJson data) override;
  // A new value decoded from the object at each call.
  StoredValue retrieve(const std::string& key) override;
  // False, with a warning, when the store cannot answer.
  bool exists(const std::string& key) override;
  // Never raises: a failure is logged as a warning.
  void delete_(const std::string& key) override;
  // Not supported: host::NotImplementedError.
  std::vector<std::string> list_keys(const std::string& prefix = "") override;
  void clear() override;
  std::optional<std::string> get_presigned_url(const std::string& key, int expires_hours = 24) override;

  std::string_view class_name() const override { return "ObjectStorageProvider"; }

  const std::shared_ptr<BaseObjectStorageClient>& client() const noexcept { return client_; }
  const std::string& prefix() const noexcept { return prefix_; }
  bool use_json() const noexcept { return use_json_; }

  std::string _get_object_key(const std::string& key) const { return prefix_ + key; }
  std::string _serialize_data(const host::Json& data) const;
  host::Json _deserialize_data(std::string_view data_bytes) const;

 private:
  std::shared_ptr<BaseObjectStorageClient> client_;
  std::string prefix_;
  bool use_json_;
};

// The JSON text of a value, where every part JSON cannot hold is written as a string of its text
// form: non-finite numbers as "nan", "inf", "-inf"; strings (and keys) that are not UTF-8, which
// stand for bytes, as b'...' with \xNN escapes.
std::string to_json_form(const host::Json& value);

}  // namespace tavren_agents::storage::providers
