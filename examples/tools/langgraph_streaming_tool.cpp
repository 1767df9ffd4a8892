/*
 * Wraps an inner ReAct agent, given the time and weather tools, as a tool with three ways in. The
 * blocking call and the coroutine call send the query as it is and reduce the agent's result to
 * text. The streaming call first settles the query and the time format, puts the format before the
 * query, then passes the inner events on as they arrive. The agent is built once in the
 * constructor and shared by these calls. Streaming also needs the configuration operations to have
 * been put on the tool beforehand.
 */
#include "examples/tools/langgraph_streaming_tool.hpp"

#include <cstdlib>

#include "examples/tools/input_schema.hpp"
#include "examples/tools/langchain_weather_tool.hpp"
#include "examples/tools/time_tool.hpp"
#include "host/errors.hpp"
#include "host/generator.hpp"
#include "host/pyformat.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"
#include "tavren_agents/tools/tool_config_injector.hpp"

namespace tavren_agents::examples::tools {

namespace {

constexpr std::string_view kInstruction =
    "You are a helpful assistant with access to time and weather tools. When users ask for both time and weather "
    "information, use BOTH tools: 1. Use the time_tool to get current time information 2. Use the weather_tool to get "
    "weather for specific cities Always provide complete answers using all relevant tools.";

// A given model wins; otherwise the environment variable is read, and getenv's null for an unset
// one selects the constant.
agent::AgentModel resolve_model(agent::AgentModel model) {
  if (!model.empty()) return model;
  const char* configured = std::getenv("DEFAULT_MODEL");
  return agent::AgentModel(std::string(configured ? configured : STREAMING_TOOL_DEFAULT_MODEL));
}

// Takes the text from an object's "output" entry, or from the whole result when there is no such
// entry. Strings are used as they are; other kinds of value go through py_str.
std::string answer_text(const host::Json& result) {
  if (const auto* object = result.if_object()) {
    if (const host::Json* output = object->if_contains("output"))
      return output->is_string() ? std::string(output->as_string()) : host::py_str(*output);
  }
  return result.is_string() ? std::string(result.as_string()) : host::py_str(result);
}

// A missing query is sent on as the text "None" and does not fail the call.
std::string query_argument(const host::JsonObject& args) {
  const host::Json* query = args.if_contains("query");
  if (query == nullptr) return "None";
  return query->is_string() ? std::string(query->as_string()) : host::py_str(*query);
}

}  // namespace

const tavren_agents::tools::ConfigSchemaPtr& streaming_tool_config_schema() {
  static const tavren_agents::tools::ConfigSchemaPtr schema = std::make_shared<const tavren_agents::tools::ConfigSchema>(
      "StreamingToolConfig", "Tool configuration schema for the LangGraph streaming tool.",
      std::vector<tavren_agents::tools::ConfigField>{
          {.name = "time_format",
           .kind = "string",
           .default_value = host::Json(STREAMING_TOOL_DEFAULT_TIME_FORMAT),
           .description = "DateTime format for time-related queries (e.g., '%Y-%m-%d %H:%M:%S', '%A, %B %d, %Y')"}});
  return schema;
}

host::JsonObject langgraph_streaming_tool_input_schema() {
  return record_schema("LangGraphStreamingToolInput", "Input schema for the LangGraphStreamingTool.",
                       {{"query", string_type(), "Query prompt for the LangGraph agent to execute", {}}});
}

LangGraphStreamingTool::LangGraphStreamingTool(agent::AgentModel model)
    : BaseTool("langgraph_streaming_tool",
               "Execute tasks using a LangGraph agent with time and weather capabilities. Can get current time in "
               "various formats and weather information for specific cities. Supports configuration for time format "
               "settings.",
               langgraph_streaming_tool_input_schema()) {
  tool_config_schema = streaming_tool_config_schema();
  agent::LangGraphReactAgentOptions options;
  options.name = "internal_time_weather_agent";
  options.instruction = std::string(kInstruction);
  options.model = resolve_model(std::move(model));
  options.tools = {std::make_shared<TimeTool>(), weather_tool()};
  options.description = "Internal agent for time and weather tasks";
  agent_ = agent::BaseLangGraphAgent::create<agent::LangGraphReactAgent>(std::move(options));
}

std::string LangGraphStreamingTool::inner_query(std::string_view time_format, std::string_view query) {
  return "[Time format: " + std::string(time_format) + "] " + std::string(query);
}

langchain_core::ToolOutput LangGraphStreamingTool::_run(host::JsonObject args, const langchain_core::ToolRunContext&) {
  // No configuration is read on this path, so the query goes in without a time-format prefix.
  return answer_text(agent_->run(query_argument(args)));
}

host::Task<langchain_core::ToolOutput> LangGraphStreamingTool::_arun(host::JsonObject args,
                                                                     langchain_core::ToolRunContext) {
  host::Json result = co_await agent_->arun(query_argument(args), host::JsonObject());
  co_return langchain_core::ToolOutput(answer_text(result));
}

host::AsyncGenerator<host::Json> LangGraphStreamingTool::arun_streaming(host::JsonObject kwargs) {
  // The generator owns the arguments, so they do not depend on the caller's object while items are
  // being pulled; `mutable` lets the body erase and move from them. `this` is captured as a bare
  // pointer.
  return host::make_generator<host::Json>([this, kwargs = std::move(kwargs)](host::Yield<host::Json> yield) mutable
                                          -> host::Task<> {
    // The query and the configuration come before the guard: their failures are the stream's own.
    host::Json query = nullptr;
    // The query is taken out because it travels as an argument of its own; "task" is only a
    // substitute and stays among the others. With neither, the query stays null and is turned into
    // text by py_str.
    if (host::Json* given = kwargs.if_contains("query")) {
      query = *given;
      kwargs.erase("query");
    } else if (const host::Json* task = kwargs.if_contains("task")) {
      query = *task;
    }
    langchain_core::RunnableConfig run_config;
    // A config that is not an object is dropped and the run configuration stays at its default.
    // Either way the entry is erased, so the inner stream does not receive it.
    if (host::Json* config = kwargs.if_contains("config")) {
      if (config->is_object()) run_config = langchain_core::RunnableConfig(config->get_object());
      kwargs.erase("config");
    }
    const auto support = tavren_agents::tools::tool_config_support(*this);
    // This throws outside the try below, so the consumer sees the exception itself and not an
    // error record.
    if (!support) throw host::AttributeError("'LangGraphStreamingTool' object has no attribute 'get_tool_config'");
    const tavren_agents::tools::ToolConfigPtr tool_config = support->get_tool_config(&run_config);
    const std::string time_format = tool_config ? std::string(host::as_string_view(tool_config->at("time_format")))
                                                : std::string(STREAMING_TOOL_DEFAULT_TIME_FORMAT);

    // C++ forbids co_await inside a catch handler, so the handler only notes the failure and the
    // record is yielded after it. Items relayed before the failure have already reached the
    // consumer.
    bool failed = false;
    std::string failure;
    try {
      const std::string text = query.is_string() ? std::string(query.as_string()) : host::py_str(query);
      // The arguments are moved away here, so nothing below may read them.
      auto inner = agent_->arun_a2a_stream(inner_query(time_format, text), std::move(kwargs));
      while (auto item = co_await inner.next()) co_await yield(host::Json(std::move(*item)));
    } catch (const std::exception& error) {
      failed = true;
      failure = error.what();
    }
    if (!failed) co_return;
    host::JsonObject record{{"event_type", "error"},
                            {"content", "Error in agent wrapper streaming: " + failure},
                            {"is_final", true}};
    co_await yield(host::Json(std::move(record)));
  });
}

}  // namespace tavren_agents::examples::tools
