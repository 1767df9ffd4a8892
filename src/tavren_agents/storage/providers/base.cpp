/*
 * Builds storage keys from escaped ids, turns null shared values away with ValueError, and
 * supplies the fallback for providers without presigned URLs.
 */
#include "tavren_agents/storage/providers/base.hpp"

#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::storage::providers {

namespace {

host::Logger& base_logger() {
  static host::Logger& instance =
      utils::LoggerManager::instance().get_logger("tavren_agents.storage.providers.base");
  return instance;
}

void append_escaped(std::string& out, std::string_view id) {
  for (char c : id) {
    // Escaping "%" as well keeps different ids apart: otherwise "a:b" and "a%3Ab" would both
    // become "a%3Ab".
    if (c == '%') out += "%25";
    else if (c == ':') out += "%3A";
    else out += c;
  }
}

}  // namespace

std::string make_storage_key(std::string_view thread_id, std::string_view call_id) {
  std::string key;
  // Exact when nothing is escaped; each escape adds two characters, and the string then grows as
  // needed.
  key.reserve(thread_id.size() + call_id.size() + 1);
  append_escaped(key, thread_id);
  key += ':';
  append_escaped(key, call_id);
  return key;
}

StoredValue::StoredValue(SharedJson shared) : shared_(std::move(shared)) {
  // Tests the member, because the parameter is empty once moved from.
  if (!shared_) throw host::ValueError("No stored value: the shared value is null");
}

const host::Json& value_to_store(const SharedJson& data) {
  if (!data) throw host::ValueError("No value to store: the shared value is null");
  return *data;
}

std::optional<std::string> BaseStorageProvider::get_presigned_url(const std::string&, int) {
  base_logger().warning("This class get_presigned_url not implemented for this storage provider");
  return std::nullopt;
}

}  // namespace tavren_agents::storage::providers
