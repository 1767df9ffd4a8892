// References: source chunks (tavren_core::Chunk) that tools attach to their results.
//
// In graph state, events and command updates a reference list is a JSON array whose chunks are in
// their state form (Chunk::to_state_json, marked "__type__": "Chunk"); anything without the
// marker is not a chunk. No function changes its arguments or raises on odd input.
#pragma once

#include "host/json.hpp"
#include "platform/tavren_core/chunk.hpp"

#include <vector>

namespace tavren_agents::utils {

// The valid chunks (text or bytes content, map metadata), first of each content kept, in order.
host::JsonArray validate_references(const host::Json& references);
// One entry per input entry: a chunk's field map (without the marker), a plain map as it is, and
// anything else as its text form. In JSON a map is the only form a record with attributes takes,
// so a map is serialised as its own attribute map rather than as its text. host::TypeError when
// `references` is not a list.
host::JsonArray serialize_references_for_metadata(const host::Json& references);
host::JsonArray serialize_references_for_metadata(const std::vector<tavren_core::Chunk>& references);
// The state reducer of "references": the chunks of the current value, then those of the update;
// a side that is not a list counts as empty.
host::JsonArray add_references_chunks(const host::Json& left, const host::Json& right);
// The validated "references" of the response's "full_final_state", or null when there are none.
host::Json extract_references_from_agent_response(const host::Json& result);

// The state-form list of typed chunks, for tools that build references.
host::JsonArray references_to_state_json(const std::vector<tavren_core::Chunk>& chunks);

}  // namespace tavren_agents::utils
