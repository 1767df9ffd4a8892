// A tool base for tools that run only asynchronously. The tool's work is its override of
// `_arun(ToolArguments)`; every blocking entry is refused with a warning on the root logger and
// host::NotImplementedError.
//
// `arun(input)` (and awaiting the tool object) hands a map input to `_arun` as named arguments
// and any other input as the one positional argument, with nothing in between: no schema check,
// no callbacks, no conversion of the result or of an error. Run options given to `arun` never
// reach `_arun`. (`ainvoke`, the agents' road, still checks the input against `args_schema` and
// then reaches the same `_arun`.)
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/langchain_core/base_tool.hpp"

namespace tavren_agents::tools {

using LangchainBaseTool = langchain_core::BaseTool;

// The arguments a tool hook receives: positional ones, named ones, and, where a hook is reached
// from an asynchronous run, the run manager in its blocking form (engaged but null when the run
// had none).
struct ToolArguments {
  host::JsonArray args;
  host::JsonObject kwargs;
  std::optional<std::shared_ptr<langchain_core::CallbackManagerForToolRun>> run_manager;

  bool operator==(const ToolArguments& other) const {
    return args == other.args && kwargs == other.kwargs && run_manager == other.run_manager;
  }
  // host::TypeError "<function>() got an unexpected keyword argument '<key>'" for the first named
  // argument that is not in `accepted`: how a hook declares the named arguments it takes.
  void accept_only(std::string_view function, std::initializer_list<std::string_view> accepted) const;
};

class BaseTool : public LangchainBaseTool {
 public:
  BaseTool() = default;
  BaseTool(std::string name, std::string description, std::optional<host::JsonObject> args_schema = std::nullopt)
      : LangchainBaseTool(std::move(name), std::move(description), std::move(args_schema)) {}

  std::string_view class_name() const noexcept override { return "BaseTool"; }

  // Refused, whatever the subclass implements: logs a warning and raises.
  [[noreturn]] langchain_core::ToolOutput run(const host::Json& tool_input, const host::JsonObject& kwargs = {});

  host::Task<langchain_core::ToolOutput> arun(host::Json tool_input);
  // The options are dropped.
  host::Task<langchain_core::ToolOutput> arun(host::Json tool_input, langchain_core::ToolRunOptions options) override;
  host::Task<langchain_core::ToolOutput> operator()(host::Json tool_input);

 protected:
  // The tool's work. The base version logs a warning and raises.
  virtual host::Task<langchain_core::ToolOutput> _arun(ToolArguments arguments);

  // Refused: logs a warning and raises.
  langchain_core::ToolOutput _run(host::JsonObject args, const langchain_core::ToolRunContext& context) override;
  // The checked arguments of `ainvoke`, as named arguments.
  host::Task<langchain_core::ToolOutput> _arun(host::JsonObject args, langchain_core::ToolRunContext context) override;
};

}  // namespace tavren_agents::tools
