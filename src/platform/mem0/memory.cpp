/*
 * Builds the store that the configuration asks for and forwards add and search to it. All settings
 * are checked in the constructor, so a Memory that exists has a store.
 */
#include "platform/mem0/memory.hpp"

#include <optional>

namespace mem0 {

namespace {

// Absent and null both give nullopt, so {"base_url": null} means the default address. A value of
// another type, such as 5, throws instead of being ignored.
std::optional<std::string> text_setting(const host::JsonObject& config, std::string_view key) {
  const host::Json* value = host::find(config, key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw host::ValueError("The vector store setting '" + std::string(key) + "' must be a text.");
  return std::string(value->as_string());
}

}  // namespace

Memory::Memory(MemoryConfig config) : config_(std::move(config)) {
  // Refers to the member, since the parameter has been moved from by now.
  const VectorStoreConfig& store = config_.vector_store;
  if (store.provider != "mem0")
    throw host::ValueError("Unsupported vector store provider: '" + store.provider + "'");
  const auto api_key = text_setting(store.config, "api_key");
  if (!api_key) throw host::ValueError("The vector store 'mem0' needs an 'api_key'.");
  store_ = std::make_unique<MemoryClient>(*api_key, text_setting(store.config, "base_url"));
}

host::Task<host::Json> Memory::add(host::JsonArray messages, std::string user_id) {
  auto pending = store_->add(std::move(messages), std::move(user_id));
  co_return co_await std::move(pending);
}

// The task reads store_ through this object, so the Memory must outlive it.
host::Task<host::Json> Memory::search(std::string query, std::string user_id, std::int64_t limit) {
  auto pending = store_->search(std::move(query), std::move(user_id), limit);
  co_return co_await std::move(pending);
}

}  // namespace mem0
