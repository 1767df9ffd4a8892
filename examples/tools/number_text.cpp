/*
 * Rounds doubles by way of their printed decimal text and writes JSON numbers as short text. The
 * JSON functions accept signed and unsigned integers and doubles, and those that convert throw
 * TypeError for the rest.
 */
#include "examples/tools/number_text.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "host/errors.hpp"
#include "host/pyformat.hpp"

namespace tavren_agents::examples::tools {

double round_to(double value, int digits) {
  if (!std::isfinite(value)) return value;
  // printf rounds the exact binary value, ties to even: the rounding the answers are defined by.
  char buffer[512];
  // 2.675 to two places gives 2.67, since the stored double lies just below it; 0.125 is an exact
  // tie and gives 0.12.
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  return std::strtod(buffer, nullptr);
}

std::string fixed_text(double value, int digits) {
  // The largest double has 309 integer digits, so 512 bytes leave room for about 200 decimals.
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  return buffer;
}

bool is_number(const host::Json& value) noexcept { return value.is_int64() || value.is_uint64() || value.is_double(); }

double number_value(const host::Json& number) {
  if (!is_number(number)) throw host::TypeError("not a number: " + host::py_repr(number));
  return number.to_number<double>();
}

std::string number_text(const host::Json& number) {
  if (const auto* integer = number.if_int64()) return std::to_string(*integer);
  if (const auto* big = number.if_uint64()) return std::to_string(*big);
  if (const auto* real = number.if_double()) return host::py_float_repr(*real);
  throw host::TypeError("not a number: " + host::py_repr(number));
}

}  // namespace tavren_agents::examples::tools
