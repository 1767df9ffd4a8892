#include "examples/tools/arithmetic.hpp"

#include <fmt/format.h>

#include <cmath>

#include "host/errors.hpp"

namespace tavren_agents::examples::tools {

namespace {

std::string_view type_name(const host::Json* value) {
  if (value == nullptr) return "missing";
  switch (value->kind()) {
    case boost::json::kind::null: return "NoneType";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64: return "int";
    case boost::json::kind::double_: return "float";
    case boost::json::kind::string: return "str";
    case boost::json::kind::array: return "list";
    case boost::json::kind::object: return "dict";
  }
  return "object";
}

}  // namespace

std::int64_t checked_sum(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) throw host::ValueError("integer overflow");
  return sum;
}

std::int64_t integer_argument(const host::JsonObject& arguments, std::string_view name) {
  const host::Json* value = arguments.if_contains(name);
  if (value != nullptr) {
    if (const auto* integer = value->if_int64()) return *integer;
    if (const auto* big = value->if_uint64()) throw host::ValueError(fmt::format("{} is too large: {}", name, *big));
    // A whole number written as a float (5.0) is that integer, as the schema's "integer" takes it.
    if (const auto* number = value->if_double(); number && std::trunc(*number) == *number) {
      if (*number >= -0x1p63 && *number < 0x1p63) return static_cast<std::int64_t>(*number);
      throw host::ValueError(fmt::format("{} is too large: {}", name, *number));
    }
  }
  throw host::TypeError(fmt::format("{} must be an integer, got {}", name, type_name(value)));
}

std::string add_numbers_text(const host::JsonObject& arguments) {
  try {
    return std::to_string(checked_sum(integer_argument(arguments, "a"), integer_argument(arguments, "b")));
  } catch (const std::exception& error) {
    return std::string("Error: Could not add numbers. Reason: ") + error.what();
  }
}

}  // namespace tavren_agents::examples::tools
