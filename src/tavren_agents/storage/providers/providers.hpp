// The storage providers package: BaseStorageProvider, StorageError, InMemoryStorageProvider and
// ObjectStorageProvider.
#pragma once

#include "tavren_agents/storage/providers/base.hpp"
#include "tavren_agents/storage/providers/memory.hpp"
#include "tavren_agents/storage/providers/object_storage.hpp"
