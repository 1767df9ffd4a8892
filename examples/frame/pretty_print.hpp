// The conventional pretty-printed form of a record, as the example clients show whole stream
// chunks: keys in sorted order, a map or list that fits its line stays on one line, otherwise one
// entry per line aligned after its opening bracket or key, and a text too long for its line split
// into adjacent quoted pieces at word ends.
#pragma once

#include <string>
#include <string_view>

#include "host/json.hpp"

namespace tavren_agents::examples::frame {

// The one-line form with sorted keys: {'a': 1, 'b': [True, None]}.
std::string sorted_repr(const host::Json& value);

std::string pretty_format(const host::Json& value, int width = 80);

}  // namespace tavren_agents::examples::frame

namespace tavren_agents::examples::frame {

// repr() of a record in insertion order, with the value of every entry named `key`, at any depth,
// written as '***' (the metadata the clients print carries tenant keys).
std::string repr_masking(const host::Json& value, std::string_view key);

}  // namespace tavren_agents::examples::frame
