#include "tavren_agents/utils/reference_helper.hpp"

#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/pyformat.hpp"

#include <set>
#include <string>
#include <utility>

namespace tavren_agents::utils {
namespace {

host::Logger& reference_helper_logger() {
  static host::Logger& instance = host::get_logger("tavren_agents.utils.reference_helper");
  return instance;
}

// The name a reader of the log knows the value's kind by.
std::string type_name(const host::Json& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return "NoneType";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64: return "int";
    case boost::json::kind::double_: return "float";
    case boost::json::kind::string: return "str";
    case boost::json::kind::array: return "list";
    case boost::json::kind::object:
      if (tavren_core::Chunk::is_chunk_json(value)) return "Chunk";
      return tavren_core::content_from_json(value) ? "bytes" : "dict";
  }
  return "object";
}

const host::Json& member_or_null(const host::JsonObject& object, std::string_view key) {
  static const host::Json null_value;
  const auto* value = object.if_contains(key);
  return value ? *value : null_value;
}

void append_chunks(host::JsonArray& out, const host::Json& side) {
  if (const auto* list = side.if_array())
    for (const auto& item : *list)
      if (tavren_core::Chunk::is_chunk_json(item)) out.push_back(item);
}

}  // namespace

host::JsonArray validate_references(const host::Json& references) {
  host::JsonArray valid;
  const auto* list = references.if_array();
  if (!list || list->empty()) {
    reference_helper_logger().debug("No references to deduplicate");
    return valid;
  }
  std::set<std::pair<bool, std::string>> seen;
  for (const auto& item : *list) {
    if (!tavren_core::Chunk::is_chunk_json(item)) {
      reference_helper_logger().debug("Skipping non-Chunk reference: {}", type_name(item));
      continue;
    }
    const auto& chunk = item.get_object();
    const auto& content_json = member_or_null(chunk, "content");
    const auto& metadata = member_or_null(chunk, "metadata");
    const auto content = tavren_core::content_from_json(content_json);
    if (!content || !metadata.is_object()) {
      reference_helper_logger().debug("Skipping reference with invalid content/metadata: {}, {}", type_name(content_json), type_name(metadata));
      continue;
    }
    const bool is_bytes = content->index() == 1;
    std::string data = is_bytes ? std::get<tavren_core::Bytes>(*content).data : std::get<std::string>(*content);
    if (!seen.emplace(is_bytes, std::move(data)).second) continue;
    valid.push_back(item);
  }
  return valid;
}

host::JsonArray serialize_references_for_metadata(const host::Json& references) {
  host::JsonArray out;
  const auto* list = references.if_array();
  if (!list) throw host::TypeError("references must be a list, got " + host::py_str(references));
  for (const auto& item : *list) {
    if (tavren_core::Chunk::is_chunk_json(item)) {
      host::JsonObject fields;
      for (const auto& member : item.get_object())
        if (member.key() != tavren_core::kChunkTypeKey) fields[member.key()] = member.value();
      out.push_back(std::move(fields));
    } else if (item.is_object()) {
      out.push_back(item);
    } else {
      out.push_back(host::Json(host::py_str(item)));
    }
  }
  return out;
}

host::JsonArray serialize_references_for_metadata(const std::vector<tavren_core::Chunk>& references) {
  host::JsonArray out;
  for (const auto& chunk : references) out.push_back(chunk.to_json());
  return out;
}

host::JsonArray add_references_chunks(const host::Json& left, const host::Json& right) {
  host::JsonArray merged;
  append_chunks(merged, left);
  append_chunks(merged, right);
  return merged;
}

host::Json extract_references_from_agent_response(const host::Json& result) {
  const auto* response = result.if_object();
  if (!response) return nullptr;
  static const host::Json empty_state = host::JsonObject{};
  const auto* state_value = response->if_contains("full_final_state");
  const auto* state = (state_value ? *state_value : empty_state).if_object();
  if (!state) return nullptr;
  const auto* references = state->if_contains("references");
  if (!references || !references->is_array() || references->get_array().empty()) return nullptr;
  try {
    host::JsonArray valid = validate_references(*references);
    if (valid.empty()) return nullptr;
    return valid;
  } catch (const std::exception& error) {
    reference_helper_logger().warning(std::string("ExtractRefFromAgentResponse: Error validating references: ") + error.what());
    return nullptr;
  }
}

host::JsonArray references_to_state_json(const std::vector<tavren_core::Chunk>& chunks) {
  host::JsonArray out;
  for (const auto& chunk : chunks) out.push_back(chunk.to_state_json());
  return out;
}

}  // namespace tavren_agents::utils
