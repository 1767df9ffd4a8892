// ADK agents. An LLM agent answers a user message with its model and its tools: it calls the
// model with the session's conversation, runs the function calls the model asks for, feeds their
// responses back, and ends with the model's answer. Each step is an event, stored in the session
// and yielded to the reader. With sub-agents the model is also offered "transfer_to_agent", which
// hands the rest of the turn to the named sub-agent.
//
// An agent may run turns on several threads at once: what it is made with is fixed (a parent is
// set when its own agent is made), a model named by text is resolved once under a lock, and a
// turn's state lives in its invocation context and session.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/generator.hpp"
#include "platform/google_adk/events.hpp"
#include "platform/google_adk/function_tool.hpp"
#include "platform/google_adk/genai_types.hpp"
#include "platform/google_adk/invocation_context.hpp"
#include "platform/google_adk/llm.hpp"

namespace google_adk {

class BaseAgent : public std::enable_shared_from_this<BaseAgent> {
 public:
  // host::ValueError unless `name` is an identifier other than "user".
  BaseAgent(std::string name, std::string description, std::vector<std::shared_ptr<BaseAgent>> sub_agents);
  virtual ~BaseAgent() = default;
  BaseAgent(const BaseAgent&) = delete;
  BaseAgent& operator=(const BaseAgent&) = delete;

  virtual std::string_view class_name() const noexcept { return "BaseAgent"; }
  // The events of this agent's turn, each already appended to the context's session.
  virtual host::AsyncGenerator<Event> run_async(InvocationContextPtr context) = 0;

  // This agent or one of its descendants by name; null when none has it.
  std::shared_ptr<BaseAgent> find_agent(std::string_view agent_name);
  BaseAgent* parent_agent() const noexcept { return parent_; }

  const std::string name;
  const std::string description;
  const std::vector<std::shared_ptr<BaseAgent>> sub_agents;

 private:
  BaseAgent* parent_ = nullptr;
};

using AgentPtr = std::shared_ptr<BaseAgent>;

// The model of an LLM agent: a model name, resolved when first called, or a model object.
// Empty: the nearest ancestor's model.
using LlmModel = std::variant<std::string, BaseLlmPtr>;

struct LlmAgentOptions {
  std::string name;
  std::string instruction;
  LlmModel model;
  std::vector<ToolPtr> tools;
  std::vector<std::shared_ptr<BaseAgent>> sub_agents;
  genai::GenerateContentConfig generate_content_config;
  std::string description;
};

class LlmAgent : public BaseAgent {
 public:
  explicit LlmAgent(LlmAgentOptions options);

  std::string_view class_name() const noexcept override { return "LlmAgent"; }
  host::AsyncGenerator<Event> run_async(InvocationContextPtr context) override;

  // The model object (resolving the name on first use, or the ancestor's).
  BaseLlmPtr canonical_model();
  // The model's name as given ("" for an inherited one).
  std::string model_name() const;

  const std::string instruction;
  const LlmModel model;
  const std::vector<ToolPtr> tools;
  const genai::GenerateContentConfig generate_content_config;

 private:
  host::Task<void> turn(InvocationContextPtr context, host::Yield<Event> yield);
  LlmRequest build_request(const InvocationContext& context) const;
  host::Task<genai::FunctionResponse> call_tool(const genai::FunctionCall& call);

  std::mutex model_lock_;
  BaseLlmPtr resolved_;
};

}  // namespace google_adk
