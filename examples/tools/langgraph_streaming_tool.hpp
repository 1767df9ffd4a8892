// The example of a tool that is itself an agent and lets its caller watch it work: an inner ReAct
// agent with the time tool and the weather tool. Invoked the ordinary way it returns the inner
// agent's answer; through `arun_streaming` (which the ReAct agent's tools node prefers) it relays
// the inner agent's stream events one by one, so the outer agent's stream shows the inner tool
// calls and results while they happen. A per-call configuration chooses the time format, which
// reaches the inner agent as a prefix of its query.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/langchain_core/base_tool.hpp"
#include "tavren_agents/agent/base_agent.hpp"
#include "tavren_agents/tools/config_schema.hpp"

namespace tavren_agents::agent {
class LangGraphReactAgent;
}

namespace tavren_agents::examples::tools {

inline constexpr std::string_view STREAMING_TOOL_DEFAULT_TIME_FORMAT = "%m/%d/%y %H:%M:%S";
inline constexpr std::string_view STREAMING_TOOL_DEFAULT_MODEL = "openai/gpt-4o";

// StreamingToolConfig, with its documentation text: `time_format`, with its description, default
// STREAMING_TOOL_DEFAULT_TIME_FORMAT, any text.
const tavren_agents::tools::ConfigSchemaPtr& streaming_tool_config_schema();
// LangGraphStreamingToolInput: `query`.
host::JsonObject langgraph_streaming_tool_input_schema();

// Tool that wraps a LangGraph agent with time and weather forecast capabilities.
class LangGraphStreamingTool : public langchain_core::BaseTool {
 public:
  // No model: the DEFAULT_MODEL environment variable, else "openai/gpt-4o". A given model (a
  // model id, an LM invoker or a chat model) is used as it is. Building the inner agent resolves
  // its model and compiles its graph; its errors propagate.
  explicit LangGraphStreamingTool(agent::AgentModel model = {});

  std::string_view class_name() const noexcept override { return "LangGraphStreamingTool"; }

  const std::shared_ptr<agent::LangGraphReactAgent>& agent() const noexcept { return agent_; }

  bool has_arun_streaming() const noexcept override { return true; }
  // kwargs: "query" (or, without it, "task"), "config" (the run configuration's data), and any
  // further named arguments, which go on to the inner stream ("task" included). The effective
  // configuration is read at the first item: a tool that no agent gave its configuration
  // operations fails there with host::AttributeError. A failure while relaying ends the stream
  // with {"event_type": "error", "content": "Error in agent wrapper streaming: ...", "is_final": true}.
  // The tool must outlive the stream.
  host::AsyncGenerator<host::Json> arun_streaming(host::JsonObject kwargs) override;

  // "[Time format: <format>] <query>".
  static std::string inner_query(std::string_view time_format, std::string_view query);

 protected:
  langchain_core::ToolOutput _run(host::JsonObject args, const langchain_core::ToolRunContext& context) override;
  host::Task<langchain_core::ToolOutput> _arun(host::JsonObject args, langchain_core::ToolRunContext context) override;

 private:
  std::shared_ptr<agent::LangGraphReactAgent> agent_;
};

}  // namespace tavren_agents::examples::tools
