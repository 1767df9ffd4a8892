// The arithmetic tool for the LangGraph-based agents: `add_numbers`, the sum of two integers as
// text (the same answers as the ADK operation of that name).
#pragma once

#include <memory>
#include <string_view>

#include "platform/langchain_core/structured_tool.hpp"

namespace tavren_agents::examples::tools {

inline constexpr std::string_view LANGCHAIN_ADD_NUMBERS_DOC =
    "Adds two numbers and returns the result as a string.\n"
    "\n"
    "This is a self-contained LangChain tool.\n"
    "For example:\n"
    "add_numbers(a=5, b=3)";

// The one shared tool object.
const std::shared_ptr<langchain_core::StructuredTool>& add_numbers_tool();

}  // namespace tavren_agents::examples::tools
