// The tool base: a named operation with a description and an argument schema that a model can
// call.
//
// A run checks the input against `args_schema` (a JSON Schema object) before the tool's code
// runs: input that fails never reaches the hooks, and the run raises host::ValidationError with
// every problem listed. Then the hook runs with the checked arguments and the run's context: the
// blocking `_run`, or the asynchronous `_arun`, which by default runs `_run` on a worker thread, so that a
// blocking body never holds up the loop. The hook's
// value is the tool's output, unchanged; errors propagate.
//
// Input forms: a map (the arguments), null (no arguments), or a single value (a text, say), which
// becomes the first property of the schema, or "input" when the schema names none.
//
// Threads: a tool may serve runs on several threads at once (one tool object shared by every
// run of an agent): its members are set before it is shared, a run changes none of them, and
// everything a run has of its own comes in its arguments and ToolRunContext.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/generator.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/langchain_core/callbacks.hpp"
#include "platform/langchain_core/live_objects.hpp"
#include "platform/langchain_core/runnable_config.hpp"
#include "platform/langchain_core/tool_output.hpp"

namespace langchain_core {

// What a hook gets beside its arguments.
struct ToolRunContext {
  RunnableConfig config;
  std::shared_ptr<AsyncCallbackManagerForToolRun> run_manager;
};

// Settings of `arun`, the agent-executor's way of running a tool.
struct ToolRunOptions {
  bool verbose = false;
  std::optional<std::string> color;
  std::shared_ptr<AsyncCallbackManagerForToolRun> callbacks;
  RunnableConfig config;
  // Further logging settings ("llm_prefix", ...); they do not reach the hooks.
  host::JsonObject extra;
};

class BaseTool : public std::enable_shared_from_this<BaseTool> {
 public:
  BaseTool() = default;
  // host::ValueError naming the tool and the field when `args_schema_` is no argument schema.
  BaseTool(std::string name_, std::string description_, std::optional<host::JsonObject> args_schema_ = std::nullopt);
  // With `check_args_` false (see check_args) the schema is someone else's to apply and is kept
  // as given, unchecked: a remote server may write its schemas in a dialect of its own.
  BaseTool(std::string name_, std::string description_, std::optional<host::JsonObject> args_schema_,
           bool check_args_);
  virtual ~BaseTool() = default;
  BaseTool(const BaseTool&) = delete;
  BaseTool& operator=(const BaseTool&) = delete;

  virtual std::string_view class_name() const noexcept { return "BaseTool"; }

  std::string name;
  std::string description;
  std::optional<host::JsonObject> args_schema;
  // Whether a call's arguments are checked against args_schema and missing ones filled in from its
  // defaults. A tool whose schema is someone else's to apply (a remote server's) leaves it off and
  // passes the arguments on as they came.
  bool check_args = true;
  bool return_direct = false;
  std::optional<host::JsonObject> metadata;
  // "content", or "content_and_artifact": the hook then returns a two-element list (content,
  // artifact) or a ToolOutput with its artifact set.
  std::string response_format = "content";

  // Opt-in behaviour that agents probe for.
  bool store_final_output = false;   // store the output automatically after each run
  bool save_output_history = false;  // take references from the output (_format_agent_reference)
  // The schema of the tool's own configuration, in the record type its users choose; empty when
  // the tool declares none.
  std::any tool_config_schema;
  // Members attached to this one tool object after construction (configuration injection).
  LiveObjects extensions;

  // A streaming run: true when arun_streaming() is offered.
  virtual bool has_arun_streaming() const noexcept { return false; }
  // Yields the tool's chunks while it runs; the arguments come unchecked, as the caller gives them.
  virtual host::AsyncGenerator<host::Json> arun_streaming(host::JsonObject kwargs);
  // The same with the run configuration of the call whole, its live objects (a tool-output
  // manager, say) included. By default its JSON part goes in as the argument "config" (replacing
  // one of the caller's) when it is not empty, and the run above takes the arguments.
  virtual host::AsyncGenerator<host::Json> arun_streaming(host::JsonObject kwargs, RunnableConfig config);

  // True when _format_agent_reference() is offered.
  virtual bool has_format_agent_reference() const noexcept { return false; }
  // Reference chunks for an output: one chunk or a list of them, in whatever type the caller
  // expects (the source-chunk record of the core library).
  virtual std::any _format_agent_reference(const ToolOutput& output);

  // Runs the tool asynchronously with `input` and the run configuration.
  virtual host::Task<ToolOutput> ainvoke(host::Json input, RunnableConfig config = {});
  // Runs the tool blocking; NotImplementedError for tools that only run asynchronously.
  virtual ToolOutput invoke(host::Json input, RunnableConfig config = {});
  // The agent-executor's run: like ainvoke, with the run manager handed to the hooks.
  virtual host::Task<ToolOutput> arun(host::Json tool_input, ToolRunOptions options = {});

  // The checked arguments for `input` (defaults of missing properties filled in), or
  // host::ValidationError; without check_args, the arguments as they are.
  host::JsonObject parse_input(const host::Json& input) const;
  // {"type": "object", ...}: the schema, or an empty object schema.
  host::JsonObject parameters_schema() const;

 protected:
  virtual ToolOutput _run(host::JsonObject args, const ToolRunContext& context);
  virtual host::Task<ToolOutput> _arun(host::JsonObject args, ToolRunContext context);
  // Runs the blocking `_run` on a worker thread: what `_arun` does unless a tool overrides it.
  host::Task<ToolOutput> _run_on_worker_thread(host::JsonObject args, ToolRunContext context);

 private:
  host::Task<ToolOutput> run_checked(host::Json input, ToolRunContext context);
  ToolOutput finish_output(ToolOutput output) const;
};

using ToolPtr = std::shared_ptr<BaseTool>;

// The description a model gets of a tool: {"name", "description", "parameters"}.
host::JsonObject tool_spec(const BaseTool& tool);

// An object schema whose properties are all required: {{"query", "string"}} gives
// {"type": "object", "properties": {"query": {"type": "string"}}, "required": ["query"]}.
host::JsonObject make_args_schema(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

}  // namespace langchain_core
