// Choosing the storage provider: a small configuration record, read from the environment if
// wanted, and a factory that builds the provider it names.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tavren_agents/storage/base.hpp"
#include "tavren_agents/storage/providers/base.hpp"

namespace tavren_agents::storage {

inline constexpr std::string_view OBJECT_STORAGE_PREFIX = "tool_outputs/";

// Supported storage types.
struct StorageType {
  static constexpr std::string_view MEMORY = "memory";
  static constexpr std::string_view OBJECT_STORAGE = "object_storage";
};

// Configuration for storage providers.
struct StorageConfig {
  std::string storage_type{StorageType::MEMORY};
  std::string object_prefix{OBJECT_STORAGE_PREFIX};  // object storage only
  bool object_use_json = false;                       // object storage only

  // TOOL_OUTPUT_STORAGE_TYPE ("memory" in any case gives MEMORY, anything else OBJECT_STORAGE),
  // TOOL_OUTPUT_OBJECT_PREFIX (as read) and TOOL_OUTPUT_USE_JSON (a true flag).
  static StorageConfig from_env();
};

// Factory for creating storage providers based on configuration.
class StorageProviderFactory {
 public:
  StorageProviderFactory() = delete;

  // For object storage without a client, one is built from the MinIO environment (checking its
  // bucket); host::ValueError when that environment is incomplete or the type is unknown.
  static std::shared_ptr<providers::BaseStorageProvider> create(
      const StorageConfig& config, std::shared_ptr<BaseObjectStorageClient> object_storage_client = nullptr);
  static std::shared_ptr<providers::BaseStorageProvider> create_from_env(
      std::shared_ptr<BaseObjectStorageClient> object_storage_client = nullptr);
};

}  // namespace tavren_agents::storage
