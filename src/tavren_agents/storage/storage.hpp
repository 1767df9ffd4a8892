// The storage package: storage providers, the object storage client contract with its MinIO
// client, and the provider choice from configuration.
#pragma once

#include "tavren_agents/storage/base.hpp"
#include "tavren_agents/storage/clients/clients.hpp"
#include "tavren_agents/storage/config.hpp"
#include "tavren_agents/storage/providers/providers.hpp"

namespace tavren_agents::storage {

using clients::MinioConfig;
using clients::MinioObjectStorage;
using providers::BaseStorageProvider;
using providers::InMemoryStorageProvider;
using providers::ObjectStorageProvider;
using providers::StorageError;

}  // namespace tavren_agents::storage
