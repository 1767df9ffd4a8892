/*
 * Sends asynchronous tool calls to one overridable hook, `_arun(ToolArguments)`, and refuses
 * blocking ones. The call operator and the `arun` that takes options both go through `arun(Json)`,
 * which sorts the input into named or positional arguments. The hook taking a JsonObject and a
 * context joins the same path.
 */
#include "tavren_agents/tools/base.hpp"

#include <algorithm>

#include "host/errors.hpp"
#include "host/logging.hpp"

namespace tavren_agents::tools {

using host::Json;
using host::JsonObject;
using langchain_core::ToolOutput;

// Empty kwargs pass, and positional arguments are not looked at. With "a" accepted, {"a":1,"b":2}
// throws for 'b'.
void ToolArguments::accept_only(std::string_view function, std::initializer_list<std::string_view> accepted) const {
  for (const auto& entry : kwargs) {
    if (std::find(accepted.begin(), accepted.end(), std::string_view(entry.key())) == accepted.end())
      throw host::TypeError(std::string(function) + "() got an unexpected keyword argument '" +
                            std::string(entry.key()) + "'");
  }
}

ToolOutput BaseTool::run(const Json&, const JsonObject&) {
  host::root_logger().warning("BaseTool '" + name +
                              "' synchronous 'run' method was called but is not implemented. Use 'arun' instead.");
  throw host::NotImplementedError("Tool " + name + " does not support sync execution. Please use the 'arun' method.");
}

ToolOutput BaseTool::_run(JsonObject, const langchain_core::ToolRunContext&) {
  host::root_logger().warning("BaseTool " + name + " _run called, but not implemented.");
  throw host::NotImplementedError("Tool " + name + " does not support sync execution.");
}

host::Task<ToolOutput> BaseTool::_arun(ToolArguments) {
  host::root_logger().warning("BaseTool " + name + " _arun called, but not implemented.");
  throw host::NotImplementedError("Tool " + name + " does not support async execution.");
  // Never reached, but it makes this function a coroutine, so the error travels in the task to
  // whoever awaits it instead of leaving the call itself.
  co_return ToolOutput();
}

// The context is dropped, so run_manager stays unset.
host::Task<ToolOutput> BaseTool::_arun(JsonObject args, langchain_core::ToolRunContext) {
  ToolArguments arguments;
  arguments.kwargs = std::move(args);
  return _arun(std::move(arguments));
}

host::Task<ToolOutput> BaseTool::arun(Json tool_input) {
  ToolArguments arguments;
  // Only an object is spread into named arguments. An array stays whole: [1,2] arrives as args
  // [[1,2]], and null as one null argument.
  if (tool_input.is_object())
    arguments.kwargs = std::move(tool_input.get_object());
  else
    arguments.args.push_back(std::move(tool_input));
  return _arun(std::move(arguments));
}

host::Task<ToolOutput> BaseTool::arun(Json tool_input, langchain_core::ToolRunOptions) {
  return arun(std::move(tool_input));
}

host::Task<ToolOutput> BaseTool::operator()(Json tool_input) { return arun(std::move(tool_input)); }

}  // namespace tavren_agents::tools
