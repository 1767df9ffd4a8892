#include "examples/tools/langchain_arithmetic_tools.hpp"

#include "examples/tools/arithmetic.hpp"
#include "examples/tools/input_schema.hpp"

namespace tavren_agents::examples::tools {

const std::shared_ptr<langchain_core::StructuredTool>& add_numbers_tool() {
  static const std::shared_ptr<langchain_core::StructuredTool> tool = langchain_core::tool(
      "add_numbers", std::string(LANGCHAIN_ADD_NUMBERS_DOC),
      record_schema("add_numbers", std::nullopt, {{"a", integer_type(), {}, {}}, {"b", integer_type(), {}, {}}}),
      [](host::JsonObject args) { return add_numbers_text(args); });
  return tool;
}

}  // namespace tavren_agents::examples::tools
