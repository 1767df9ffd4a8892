// The addition shared by the arithmetic example tools: whole numbers of 64 bits, a sum that does
// not fit being an error rather than a wrapped number. (C++ has no integers without a bound: the
// 64-bit sum with "integer overflow" past it is this addition's form of an unbounded one.)
#pragma once

#include <cstdint>
#include <string>

#include "host/json.hpp"

namespace tavren_agents::examples::tools {

// host::ValueError "integer overflow" when the sum does not fit.
std::int64_t checked_sum(std::int64_t a, std::int64_t b);
// The integer a JSON argument holds (a whole number written as a float included); host::TypeError
// naming the parameter for anything else.
std::int64_t integer_argument(const host::JsonObject& arguments, std::string_view name);
// add_numbers over JSON arguments: the sum's decimal text, or
// "Error: Could not add numbers. Reason: <why>"; never raises.
std::string add_numbers_text(const host::JsonObject& arguments);

}  // namespace tavren_agents::examples::tools
