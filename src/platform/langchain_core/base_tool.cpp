#include "platform/langchain_core/base_tool.hpp"

#include "host/errors.hpp"
#include "platform/langchain_core/json_schema.hpp"
#include "platform/langchain_core/run_events.hpp"

namespace langchain_core {

using host::Json;
using host::JsonObject;

BaseTool::BaseTool(std::string name_, std::string description_, std::optional<JsonObject> args_schema_)
    : BaseTool(std::move(name_), std::move(description_), std::move(args_schema_), true) {}

BaseTool::BaseTool(std::string name_, std::string description_, std::optional<JsonObject> args_schema_,
                   bool check_args_)
    : name(std::move(name_)), description(std::move(description_)), args_schema(std::move(args_schema_)),
      check_args(check_args_) {
  if (args_schema && check_args) check_args_schema(name, *args_schema);
}

host::AsyncGenerator<Json> BaseTool::arun_streaming(JsonObject) {
  throw host::NotImplementedError("Tool '" + name + "' has no streaming run");
}

host::AsyncGenerator<Json> BaseTool::arun_streaming(JsonObject kwargs, RunnableConfig config) {
  if (!config.data.empty()) kwargs.insert_or_assign("config", std::move(config.data));
  return arun_streaming(std::move(kwargs));
}

std::any BaseTool::_format_agent_reference(const ToolOutput&) {
  throw host::AttributeError("'" + std::string(class_name()) + "' object has no attribute '_format_agent_reference'");
}

ToolOutput BaseTool::_run(JsonObject, const ToolRunContext&) {
  throw host::NotImplementedError("Tool '" + name + "' has no blocking run");
}

host::Task<ToolOutput> BaseTool::_arun(JsonObject args, ToolRunContext context) {
  return _run_on_worker_thread(std::move(args), std::move(context));
}

host::Task<ToolOutput> BaseTool::_run_on_worker_thread(JsonObject args, ToolRunContext context) {
  // The loop serves every other request meanwhile. The body is user code: it goes to the pool
  // for user code, which never holds up the library's own calls and never makes a body that
  // waits for blocking work of its own (an agent's blocking run) wait for a thread. A run whose
  // caller is cancelled stops waiting while the body runs on, so the body owns its arguments and
  // keeps its tool alive.
  std::shared_ptr<BaseTool> self = weak_from_this().lock();
  BaseTool* tool = this;
  // Named, not temporaries of the co_await expression: GCC 12 destroys those twice.
  auto body = [self, tool, args = std::move(args), context = std::move(context)]() mutable {
    return tool->_run(std::move(args), context);
  };
  host::Task<ToolOutput> running = host::to_thread(std::move(body));
  co_return co_await std::move(running);
}

JsonObject BaseTool::parse_input(const Json& input) const {
  JsonObject args;
  if (input.is_object()) {
    args = input.get_object();
  } else if (!input.is_null()) {
    std::string key = "input";
    if (args_schema) {
      const Json* props = args_schema->if_contains("properties");
      if (props && props->is_object() && !props->get_object().empty())
        key = std::string(props->get_object().begin()->key());
    }
    args.emplace(key, input);
  }
  if (args_schema && check_args) {
    std::vector<SchemaError> errors = validate_json_schema(*args_schema, Json(args));
    if (!errors.empty()) throw host::ValidationError(format_schema_errors(name, errors));
    apply_schema_defaults(*args_schema, args);
  }
  return args;
}

JsonObject BaseTool::parameters_schema() const {
  if (args_schema) return *args_schema;
  return JsonObject{{"type", "object"}, {"properties", JsonObject()}};
}

ToolOutput BaseTool::finish_output(ToolOutput output) const {
  if (response_format != "content_and_artifact" || output.artifact) return output;
  const Json& v = output.value();
  if (output.has_object() || !v.is_array() || v.get_array().size() != 2)
    throw host::ValueError("Tool '" + name +
                           "' has response_format 'content_and_artifact' and must return a pair "
                           "(content, artifact)");
  return ToolOutput::content_and_artifact(v.get_array()[0], v.get_array()[1]);
}

host::Task<ToolOutput> BaseTool::run_checked(Json input, ToolRunContext context) {
  JsonObject args = parse_input(input);
  RunEventSink* sink = current_run_event_sink();
  std::string run_id;
  if (sink) {
    run_id = new_run_id();
    sink->emit("on_tool_start", name, run_id, JsonObject{{"input", args}});
  }
  Json event_input = sink ? Json(args) : Json();
  ToolOutput output;
  std::exception_ptr error;
  try {
    output = finish_output(co_await _arun(std::move(args), std::move(context)));
  } catch (...) {
    // A tool's code may throw anything: its callers get an ordinary error.
    error = host::current_error_as_exception();
  }
  if (error) {
    if (sink) sink->emit("on_tool_error", name, run_id, JsonObject{{"error", host::describe(error)}, {"input", event_input}});
    std::rethrow_exception(error);
  }
  if (sink) sink->emit("on_tool_end", name, run_id, JsonObject{{"output", output.value()}, {"input", event_input}});
  co_return output;
}

host::Task<ToolOutput> BaseTool::ainvoke(Json input, RunnableConfig config) {
  return run_checked(std::move(input), ToolRunContext{std::move(config), nullptr});
}

host::Task<ToolOutput> BaseTool::arun(Json tool_input, ToolRunOptions options) {
  return run_checked(std::move(tool_input), ToolRunContext{std::move(options.config), std::move(options.callbacks)});
}

ToolOutput BaseTool::invoke(Json input, RunnableConfig config) {
  JsonObject args = parse_input(input);
  return finish_output(_run(std::move(args), ToolRunContext{std::move(config), nullptr}));
}

JsonObject tool_spec(const BaseTool& tool) {
  return JsonObject{{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters_schema()}};
}

JsonObject make_args_schema(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  JsonObject props;
  host::JsonArray required;
  for (const auto& [field, type] : fields) {
    props.emplace(field, JsonObject{{"type", type}});
    required.emplace_back(field);
  }
  return JsonObject{{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}};
}

}  // namespace langchain_core
