/*
 * Turns environment settings into a storage configuration and builds the provider it names.
 * create_from_env reads a fresh StorageConfig at each call and hands it, with the caller's client,
 * to create, which picks the in-memory or the object storage provider.
 */
#include "tavren_agents/storage/config.hpp"

#include "host/unicode.hpp"
#include "tavren_agents/storage/clients/minio_client.hpp"
#include "tavren_agents/storage/environment.hpp"
#include "tavren_agents/storage/providers/memory.hpp"
#include "tavren_agents/storage/providers/object_storage.hpp"

namespace tavren_agents::storage {

StorageConfig StorageConfig::from_env() {
  StorageConfig config;
  const std::string type = host::to_lower(read_env("TOOL_OUTPUT_STORAGE_TYPE").value_or(std::string(StorageType::MEMORY)));
  // Anything but "memory" falls through to object storage, a misspelling or a set but empty
  // variable included, so the unknown-type error in create can only come from a configuration
  // filled in by other means.
  config.storage_type = type == StorageType::MEMORY ? StorageType::MEMORY : StorageType::OBJECT_STORAGE;
  config.object_prefix = read_env("TOOL_OUTPUT_OBJECT_PREFIX").value_or(std::string(OBJECT_STORAGE_PREFIX));
  config.object_use_json = is_true_flag(read_env("TOOL_OUTPUT_USE_JSON").value_or("false"));
  return config;
}

std::shared_ptr<providers::BaseStorageProvider> StorageProviderFactory::create(
    const StorageConfig& config, std::shared_ptr<BaseObjectStorageClient> object_storage_client) {
  if (config.storage_type == StorageType::MEMORY) return std::make_shared<providers::InMemoryStorageProvider>();
  if (config.storage_type == StorageType::OBJECT_STORAGE) {
    if (!object_storage_client) {
      try {
        // Reached only when the caller passed no client; a given client is used without reading
        // the MinIO variables.
        object_storage_client = std::make_shared<clients::MinioObjectStorage>(clients::MinioConfig::from_env());
      } catch (const host::ValueError& e) {
        // The original error travels along as the cause; exceptions of other types pass through
        // unwrapped.
        throw host::ValueError(
            "Object storage client required but not provided and cannot create from env: " + e.message(),
            std::current_exception());
      }
    }
    return std::make_shared<providers::ObjectStorageProvider>(std::move(object_storage_client), config.object_prefix,
                                                             config.object_use_json);
  }
  throw host::ValueError("Unknown storage type: " + config.storage_type);
}

std::shared_ptr<providers::BaseStorageProvider> StorageProviderFactory::create_from_env(
    std::shared_ptr<BaseObjectStorageClient> object_storage_client) {
  return create(StorageConfig::from_env(), std::move(object_storage_client));
}

}  // namespace tavren_agents::storage
