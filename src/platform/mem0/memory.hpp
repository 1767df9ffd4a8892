// The configured memory: a memory whose store is chosen by its configuration. The one vector
// store provider is "mem0", the hosted service itself, reached with the "api_key" (and optional
// "base_url") of the store's configuration.
//
// Threads: fixed at construction; calls may come from several threads at once (its store is).
#pragma once

#include <memory>
#include <string>

#include "platform/mem0/memory_client.hpp"

namespace mem0 {

struct VectorStoreConfig {
  std::string provider = "mem0";
  host::JsonObject config;  // the provider's settings; for "mem0": "api_key", optional "base_url"
};

struct MemoryConfig {
  VectorStoreConfig vector_store;
};

class Memory : public MemoryService {
 public:
  // host::ValueError for an unknown provider or settings it cannot use.
  explicit Memory(MemoryConfig config);

  host::Task<host::Json> add(host::JsonArray messages, std::string user_id) override;
  host::Task<host::Json> search(std::string query, std::string user_id, std::int64_t limit) override;

  const MemoryConfig& config() const noexcept { return config_; }

 private:
  MemoryConfig config_;
  std::unique_ptr<MemoryService> store_;
};

}  // namespace mem0
