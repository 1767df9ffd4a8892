// ADK tools: what an ADK agent offers its model to call. A tool declares itself to the model
// (name, description, parameters as a JSON Schema object) and runs asynchronously with the
// model's arguments; its JSON result goes back to the model as the function's response.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/json.hpp"
#include "host/task.hpp"

namespace google_adk {

// The declaration the model sees of a tool.
struct FunctionDeclaration {
  std::string name;
  std::string description;
  std::optional<host::JsonObject> parameters;

  // {"name", "description", "parameters"?}
  host::JsonObject to_json() const;
};

class BaseTool {
 public:
  BaseTool(std::string name_, std::string description_, bool is_long_running_ = false)
      : name(std::move(name_)), description(std::move(description_)), is_long_running(is_long_running_) {}
  virtual ~BaseTool() = default;
  BaseTool(const BaseTool&) = delete;
  BaseTool& operator=(const BaseTool&) = delete;

  virtual std::string_view class_name() const noexcept { return "BaseTool"; }
  // What the model is told of the tool; none for a tool the model does not call by itself.
  virtual std::optional<FunctionDeclaration> _get_declaration() const { return std::nullopt; }
  // Runs the tool with the model's arguments.
  virtual host::Task<host::Json> run_async(host::JsonObject args) = 0;

  std::string name;
  std::string description;
  bool is_long_running = false;
};

using ToolPtr = std::shared_ptr<BaseTool>;

// An asynchronous function as a tool is made from it: its name and documentation text become the
// tool's name and description, its declared parameters the tool's parameters.
struct Function {
  using Call = std::function<host::Task<host::Json>(host::JsonObject arguments)>;

  std::string name;
  std::string doc;
  // The JSON Schema object of the parameters; none declares a function without parameters.
  std::optional<host::JsonObject> parameters;
  Call call;
};

class FunctionTool : public BaseTool {
 public:
  // host::ValueError when the function has no name or nothing to call.
  explicit FunctionTool(Function func);

  std::string_view class_name() const noexcept override { return "FunctionTool"; }
  std::optional<FunctionDeclaration> _get_declaration() const override;
  // Hands the arguments to the function unchanged and returns its result.
  host::Task<host::Json> run_async(host::JsonObject args) override;

  const Function func;
};

}  // namespace google_adk
