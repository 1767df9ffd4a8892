// A tool made from a function: the function gets the checked arguments and the run's context.
//
//   auto add = langchain_core::tool("add", "Adds two numbers.",
//       make_args_schema({{"a", "number"}, {"b", "number"}}),
//       [](host::JsonObject args) {
//         return host::Json(host::py_float_repr(args["a"].to_number<double>() + args["b"].to_number<double>()));
//       });
//
// A function that returns host::Task<...> gives a tool that runs only asynchronously; any other
// function gives a blocking tool (which the asynchronous path runs on a worker thread). The function may
// take (args), (args, const RunnableConfig&) or (args, const ToolRunContext&), and return a
// ToolOutput or anything a ToolOutput is made from (JSON, text). An agent hands the model a text
// answer as it stands; answer with text (as above) or a Command: another JSON value takes the
// older output path, which warns that it is deprecated.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>

#include "platform/langchain_core/base_tool.hpp"

namespace langchain_core {

class StructuredTool : public BaseTool {
 public:
  using Coroutine = std::function<host::Task<ToolOutput>(host::JsonObject args, const ToolRunContext& context)>;
  using Function = std::function<ToolOutput(host::JsonObject args, const ToolRunContext& context)>;

  struct Options {
    std::string name;
    std::string description;
    std::optional<host::JsonObject> args_schema;
    Coroutine coroutine;
    Function func;
    std::string response_format = "content";
    std::optional<host::JsonObject> metadata;
    bool return_direct = false;
    bool check_args = true;  // see BaseTool::check_args
  };

  explicit StructuredTool(Options options);
  static std::shared_ptr<StructuredTool> from_function(Options options) {
    return std::make_shared<StructuredTool>(std::move(options));
  }

  std::string_view class_name() const noexcept override { return "StructuredTool"; }

  Coroutine coroutine;
  Function func;

 protected:
  ToolOutput _run(host::JsonObject args, const ToolRunContext& context) override;
  host::Task<ToolOutput> _arun(host::JsonObject args, ToolRunContext context) override;
};

namespace detail {

template <class T>
struct is_task : std::false_type {};
template <class T>
struct is_task<host::Task<T>> : std::true_type {
  using value_type = T;
};

template <class F>
decltype(auto) call_tool_function(F& fn, host::JsonObject args, const ToolRunContext& context) {
  if constexpr (std::is_invocable_v<F&, host::JsonObject, const ToolRunContext&>)
    return fn(std::move(args), context);
  else if constexpr (std::is_invocable_v<F&, host::JsonObject, const RunnableConfig&>)
    return fn(std::move(args), context.config);
  else
    return fn(std::move(args));
}

template <class F>
using tool_function_result_t = decltype(call_tool_function(std::declval<F&>(), host::JsonObject(),
                                                           std::declval<const ToolRunContext&>()));

}  // namespace detail

template <class F>
std::shared_ptr<StructuredTool> tool(std::string name, std::string description, host::JsonObject args_schema, F fn) {
  StructuredTool::Options options;
  options.name = std::move(name);
  options.description = std::move(description);
  options.args_schema = std::move(args_schema);
  using R = detail::tool_function_result_t<F>;
  if constexpr (detail::is_task<R>::value) {
    options.coroutine = [fn = std::move(fn)](host::JsonObject args,
                                             const ToolRunContext& context) mutable -> host::Task<ToolOutput> {
      co_return ToolOutput(co_await detail::call_tool_function(fn, std::move(args), context));
    };
  } else {
    options.func = [fn = std::move(fn)](host::JsonObject args, const ToolRunContext& context) mutable {
      return ToolOutput(detail::call_tool_function(fn, std::move(args), context));
    };
  }
  return StructuredTool::from_function(std::move(options));
}

}  // namespace langchain_core
