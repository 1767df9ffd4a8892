// The arithmetic operations for Google ADK agents: `add_numbers` (the sum as text) and
// `sum_numbers` (the sum as an integer, announced on standard output).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "examples/tools/plain_operation.hpp"

namespace tavren_agents::examples::tools {

inline constexpr std::string_view ADK_ADD_NUMBERS_DOC =
    "Adds two integer numbers together and returns the result as a string.\n"
    "\n"
    "For example, to add 5 and 3, you would call this with a=5 and b=3.\n"
    "\n"
    "Args:\n"
    "    a: The first number.\n"
    "    b: The second number.\n"
    "\n"
    "Returns:\n"
    "    The sum of the two numbers as a string, or an error message if addition fails.";

inline constexpr std::string_view SUM_NUMBERS_DOC =
    "Adds two integer numbers together and returns the integer result.\n"
    "\n"
    "Used specifically in Google ADK examples where an integer return is expected.\n"
    "\n"
    "Args:\n"
    "    a: The first number.\n"
    "    b: The second number.\n"
    "\n"
    "Returns:\n"
    "    The sum of the two numbers as an integer.";

// "8" for 5 and 3; "Error: Could not add numbers. Reason: ..." when the sum does not fit.
std::string add_numbers(std::int64_t a, std::int64_t b);
// Writes "Tool executed: sum_numbers(<a>, <b>)" on standard output, then returns the sum;
// host::ValueError when it does not fit.
std::int64_t sum_numbers(std::int64_t a, std::int64_t b);

// The operations with their parameters `a` and `b` (integers). Over JSON, arguments that are not
// integers give add_numbers' error text, and make sum_numbers raise host::TypeError after its line.
const PlainOperation& add_numbers_operation();
const PlainOperation& sum_numbers_operation();

}  // namespace tavren_agents::examples::tools
