// The arithmetic question of the run and stream examples, their instructions, and the LangGraph
// run example itself, which the telemetry web application also runs inside a request.
#pragma once

#include <string_view>

#include "host/task.hpp"

namespace tavren_agents::examples::run_frame {

inline constexpr std::string_view ARITHMETIC_QUERY =
    "What is the sum of 23 and 47? And then add 10 to that, then add 5 more.";
inline constexpr std::string_view ARITHMETIC_INSTRUCTION =
    "You are a helpful assistant that can add two numbers using the add_numbers tool.";
inline constexpr std::string_view CALCULATOR_INSTRUCTION =
    "You are a helpful calculator assistant that can add numbers. When asked to add numbers, use the add_numbers "
    "tool. Explain your steps clearly for streaming demonstration.";

// Builds "LangGraphArithmeticAgent" (gpt-4.1 chat model, add_numbers), prints its four opening
// lines, runs the question once under the thread "lgraph_arith_example_arun" and prints the
// answer line and the closing line: six lines on standard output, nothing else.
host::Task<void> langgraph_example();

}  // namespace tavren_agents::examples::run_frame
