/*
 * Derives a tool error's message from its JSON detail.
 */
#include "platform/langchain_core/tool_output.hpp"

#include "host/pyformat.hpp"

namespace langchain_core {

namespace {

std::string detail_text(const host::Json& detail) {
  return detail.is_string() ? std::string(detail.get_string()) : host::py_str(detail);
}

}  // namespace

// The base is initialised first, so the text is made before `detail` is moved away.
ToolException::ToolException(host::Json detail)
    : host::Exception(detail_text(detail)), detail_(std::move(detail)) {}

}  // namespace langchain_core
