// Test helpers for the ReAct agent: an agent over a scripted LM invoker, tools from functions,
// run configurations with a thread, and a capture of the agent's log lines.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/logging.hpp"
#include "tavren_agents/utils/testing/log_capture.hpp"
#include "platform/langchain_core/structured_tool.hpp"
#include "platform/tavren_inference/scripted_lm_invoker.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"
#include "tavren_agents/utils/langgraph/tool_output_management/tool_output_manager.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::agent::testing {

namespace ti = tavren_inference;
namespace tom = utils::langgraph::tool_output_management;

struct ScriptedAgent {
  std::shared_ptr<ti::ScriptedLMInvoker> invoker;
  std::shared_ptr<LangGraphReactAgent> agent;
};

inline ScriptedAgent make_scripted_agent(std::vector<ti::ScriptedResponse> script,
                                         std::vector<langchain_core::ToolPtr> tools = {},
                                         ToolOutputManagerPtr manager = nullptr, host::JsonObject tool_configs = {}) {
  ScriptedAgent out;
  out.invoker = std::make_shared<ti::ScriptedLMInvoker>(std::move(script));
  LangGraphReactAgentOptions options;
  options.name = "tester";
  options.model = out.invoker;
  options.tools = std::move(tools);
  options.tool_output_manager = std::move(manager);
  options.tool_configs = std::move(tool_configs);
  out.agent = BaseLangGraphAgent::create<LangGraphReactAgent>(std::move(options));
  return out;
}

inline ToolOutputManagerPtr make_manager(std::shared_ptr<storage::providers::BaseStorageProvider> provider = nullptr) {
  tom::ToolOutputConfig config;
  config.storage_provider = std::move(provider);
  return std::make_shared<tom::ToolOutputManager>(config);
}

// Any arguments are accepted: the tools here check nothing.
inline host::JsonObject open_schema() { return host::JsonObject{{"type", "object"}}; }

using AsyncToolFn = std::function<host::Task<langchain_core::ToolOutput>(host::JsonObject, const langchain_core::RunnableConfig&)>;

inline langchain_core::ToolPtr async_tool(std::string name, AsyncToolFn fn) {
  langchain_core::StructuredTool::Options options;
  options.name = std::move(name);
  options.description = "A test tool.";
  options.args_schema = open_schema();
  options.coroutine = [fn = std::move(fn)](host::JsonObject args,
                                           const langchain_core::ToolRunContext& context) -> host::Task<langchain_core::ToolOutput> {
    return fn(std::move(args), context.config);
  };
  return langchain_core::StructuredTool::from_function(std::move(options));
}

inline langchain_core::ToolPtr text_tool(std::string name, std::function<langchain_core::ToolOutput(host::JsonObject)> fn) {
  langchain_core::StructuredTool::Options options;
  options.name = std::move(name);
  options.description = "A test tool.";
  options.args_schema = open_schema();
  options.func = [fn = std::move(fn)](host::JsonObject args, const langchain_core::ToolRunContext&) {
    return fn(std::move(args));
  };
  return langchain_core::StructuredTool::from_function(std::move(options));
}

inline langchain_core::RunnableConfig thread_config(const std::string& thread_id) {
  return langchain_core::RunnableConfig(host::JsonObject{{"configurable", host::JsonObject{{"thread_id", thread_id}}}});
}

// The graph state of a tool step: the messages, the store and the request metadata.
inline ::langgraph::State tool_state(ToolOutputManagerPtr manager = nullptr, host::Json metadata = host::JsonObject{}) {
  ::langgraph::State state;
  state.values.emplace("messages", host::JsonArray{});
  state.values.emplace("metadata", std::move(metadata));
  state.objects.set_shared(TOOL_OUTPUT_MANAGER_KEY, std::move(manager));
  return state;
}

inline host::JsonObject call(std::string name, host::JsonObject args, host::Json id) {
  return langchain_core::make_tool_call(std::move(name), std::move(args), std::move(id));
}

// Captures the agent module's log.
class ReactLogCapture : public utils::testing::LogCapture {
 public:
  ReactLogCapture() : LogCapture("tavren_agents.agent.langgraph_react_agent") {}
};

}  // namespace tavren_agents::agent::testing
