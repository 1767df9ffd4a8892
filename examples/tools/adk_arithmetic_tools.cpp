#include "examples/tools/adk_arithmetic_tools.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "examples/tools/arithmetic.hpp"
#include "host/pyformat.hpp"

namespace tavren_agents::examples::tools {

namespace {

std::vector<OperationParameter> integer_pair() {
  return {{"a", {{"type", "integer"}}}, {"b", {{"type", "integer"}}}};
}

void announce_sum(std::string_view a, std::string_view b) {
  const std::string line = fmt::format("Tool executed: sum_numbers({}, {})\n", a, b);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string argument_text(const host::JsonObject& arguments, std::string_view name) {
  const host::Json* value = arguments.if_contains(name);
  return value ? host::py_str(*value) : "None";
}

}  // namespace

std::string add_numbers(std::int64_t a, std::int64_t b) {
  host::JsonObject arguments{{"a", a}, {"b", b}};
  return add_numbers_text(arguments);
}

std::int64_t sum_numbers(std::int64_t a, std::int64_t b) {
  announce_sum(std::to_string(a), std::to_string(b));
  return checked_sum(a, b);
}

const PlainOperation& add_numbers_operation() {
  static const PlainOperation operation{"add_numbers", std::string(ADK_ADD_NUMBERS_DOC), integer_pair(),
                                        [](const host::JsonObject& arguments) -> host::Json {
                                          return host::Json(add_numbers_text(arguments));
                                        }};
  return operation;
}

const PlainOperation& sum_numbers_operation() {
  static const PlainOperation operation{
      "sum_numbers", std::string(SUM_NUMBERS_DOC), integer_pair(), [](const host::JsonObject& arguments) -> host::Json {
        // The line comes first, so a call whose addition fails is announced too.
        announce_sum(argument_text(arguments, "a"), argument_text(arguments, "b"));
        return checked_sum(integer_argument(arguments, "a"), integer_argument(arguments, "b"));
      }};
  return operation;
}

}  // namespace tavren_agents::examples::tools
