// The storage clients package: MinioConfig and MinioObjectStorage.
#pragma once

#include "tavren_agents/storage/clients/minio_client.hpp"
