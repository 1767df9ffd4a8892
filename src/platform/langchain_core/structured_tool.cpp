/*
 * Checks a function tool's options once, at construction, then routes each run to the blocking
 * function or the coroutine.
 */
#include "platform/langchain_core/structured_tool.hpp"

#include "host/errors.hpp"

namespace langchain_core {

StructuredTool::StructuredTool(Options options)
    : BaseTool(std::move(options.name), std::move(options.description), std::move(options.args_schema),
               options.check_args),
      coroutine(std::move(options.coroutine)),
      func(std::move(options.func)) {
  // Tests the members, because the options' own callables have been moved from by now.
  if (!coroutine && !func) throw host::ValueError("A structured tool needs a function or a coroutine");
  response_format = std::move(options.response_format);
  if (response_format != "content" && response_format != "content_and_artifact")
    throw host::ValueError("response_format must be 'content' or 'content_and_artifact', got '" + response_format + "'");
  metadata = std::move(options.metadata);
  return_direct = options.return_direct;
}

ToolOutput StructuredTool::_run(host::JsonObject args, const ToolRunContext& context) {
  if (!func) throw host::NotImplementedError("Tool '" + name + "' runs only asynchronously");
  return func(std::move(args), context);
}

host::Task<ToolOutput> StructuredTool::_arun(host::JsonObject args, ToolRunContext context) {
  // The coroutine wins when both are set. It takes the context by reference, which stays valid
  // because this frame owns the context until the await ends.
  if (coroutine) co_return co_await coroutine(std::move(args), context);
  co_return co_await _run_on_worker_thread(std::move(args), std::move(context));
}

}  // namespace langchain_core
