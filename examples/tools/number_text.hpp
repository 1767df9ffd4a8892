// Numbers as the example tools write them: rounding to decimal places the way the answers are
// specified (the nearest, an exact tie to the even neighbour, judged on the double's exact value),
// and a JSON number's shortest text (an integer as plain digits, a float as "12.0" or "12.5").
#pragma once

#include "host/json.hpp"

#include <string>

namespace tavren_agents::examples::tools {

double round_to(double value, int digits);
// The value in fixed-point notation with `digits` decimals, rounded as printf's "%.<digits>f".
std::string fixed_text(double value, int digits);
// host::TypeError for a value that is not a number.
std::string number_text(const host::Json& number);
// The number as a double; host::TypeError for anything else (booleans included).
double number_value(const host::Json& number);
bool is_number(const host::Json& value) noexcept;

}  // namespace tavren_agents::examples::tools
