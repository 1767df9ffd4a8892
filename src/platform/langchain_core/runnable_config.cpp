/*
 * Reads and creates the nested maps of a run configuration. The const readers leave the data
 * untouched and answer nullptr for a missing or wrongly typed entry, while the mutable ones put an
 * empty map in its place.
 */
#include "platform/langchain_core/runnable_config.hpp"

#include "host/pyformat.hpp"

namespace langchain_core {

namespace {

const host::JsonObject* object_entry(const host::JsonObject& data, std::string_view key) noexcept {
  const host::Json* v = data.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

host::JsonObject& object_entry_mut(host::JsonObject& data, std::string_view key) {
  // operator[] inserts null for an absent key, so the check below covers both a missing entry and
  // one of another kind, whose old value is lost.
  host::Json& v = data[key];
  if (!v.is_object()) v = host::JsonObject();
  return v.get_object();
}

}  // namespace

const host::JsonObject* RunnableConfig::configurable() const noexcept {
  return object_entry(data, "configurable");
}

const host::JsonObject* RunnableConfig::metadata() const noexcept { return object_entry(data, "metadata"); }

host::JsonObject& RunnableConfig::configurable_mut() { return object_entry_mut(data, "configurable"); }

host::JsonObject& RunnableConfig::metadata_mut() { return object_entry_mut(data, "metadata"); }

std::optional<std::string> RunnableConfig::configurable_text(std::string_view key) const {
  const host::JsonObject* conf = configurable();
  if (!conf) return std::nullopt;
  const host::Json* v = conf->if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  // A number 42 comes out as "42"; an empty string is turned into no value below, so callers test
  // for one case only.
  std::string text = v->is_string() ? std::string(v->get_string()) : host::py_str(*v);
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace langchain_core
