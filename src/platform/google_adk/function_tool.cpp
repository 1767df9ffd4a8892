#include "platform/google_adk/function_tool.hpp"

#include "host/errors.hpp"

namespace google_adk {

host::JsonObject FunctionDeclaration::to_json() const {
  host::JsonObject out{{"name", name}, {"description", description}};
  if (parameters) out["parameters"] = *parameters;
  return out;
}

namespace {

Function checked_function(Function func) {
  if (func.name.empty()) throw host::ValueError("FunctionTool needs a function with a name");
  if (!func.call) throw host::ValueError("FunctionTool '" + func.name + "' has no function to call");
  return func;
}

}  // namespace

FunctionTool::FunctionTool(Function function) : BaseTool(function.name, function.doc), func(checked_function(std::move(function))) {}

std::optional<FunctionDeclaration> FunctionTool::_get_declaration() const {
  return FunctionDeclaration{name, description, func.parameters};
}

host::Task<host::Json> FunctionTool::run_async(host::JsonObject args) {
  co_return co_await func.call(std::move(args));
}

}  // namespace google_adk
