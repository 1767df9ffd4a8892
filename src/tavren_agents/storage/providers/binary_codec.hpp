// The binary form of stored values: CBOR (RFC 8949) of the value after the self-describing tag
// 55799. Every kind of value keeps its type: signed and unsigned integers, doubles (NaN and the
// infinities too), text, and byte strings, which are strings that are not valid UTF-8.
//
// Reading builds data only. It accepts exactly what writing produces (plus the shorter float
// widths) and refuses everything else with host::ValueError: other tags, undefined and simple
// values, indefinite lengths, lengths beyond the input, duplicate map keys or keys that are not
// strings, nesting deeper than 256, and bytes after the value. Writing refuses values nested
// deeper than that, so that whatever is written can be read.
#pragma once

#include <string>
#include <string_view>

#include "host/json.hpp"

namespace tavren_agents::storage::providers {

std::string to_binary_form(const host::Json& value);
host::Json from_binary_form(std::string_view bytes);

}  // namespace tavren_agents::storage::providers
