// Test support for the Google ADK agent: the model name "scripted-adk" served by a scripted LM
// invoker for as long as the fixture lives, and an agent over it with an adding tool.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/google_adk/llm.hpp"
#include "platform/tavren_inference/scripted_lm_invoker.hpp"
#include "tavren_agents/agent/google_adk_agent.hpp"

namespace tavren_agents::agent::testing {

namespace ti = tavren_inference;

inline ::google_adk::Function add_function() {
  host::JsonObject schema{{"type", "object"},
                          {"properties", {{"a", {{"type", "integer"}}}, {"b", {{"type", "integer"}}}}}};
  return ::google_adk::Function{"add numbers", "Adds two numbers.", schema,
                                [](host::JsonObject args) -> host::Task<host::Json> {
                                  co_return host::Json(args.at("a").as_int64() + args.at("b").as_int64());
                                }};
}

struct ScriptedADK {
  std::shared_ptr<ti::ScriptedLMInvoker> invoker;
  ::google_adk::LLMRegistration registration;

  explicit ScriptedADK(std::vector<ti::ScriptedResponse> script = {})
      : invoker(std::make_shared<ti::ScriptedLMInvoker>(std::move(script))),
        registration("scripted-adk", [invoker = invoker](const std::string& name) -> ::google_adk::BaseLlmPtr {
          return std::make_shared<::google_adk::InvokerLlm>(name, invoker);
        }) {}

  GoogleADKAgentPtr make_agent(std::vector<ADKToolInput> tools = {add_function()}, std::string name = "calculator") {
    GoogleADKAgentOptions options;
    options.name = std::move(name);
    options.instruction = "You add numbers.";
    options.model = "scripted-adk";
    options.tools = std::move(tools);
    return std::make_shared<GoogleADKAgent>(std::move(options));
  }
};

// The model calls "add_numbers" with 2 and 3, then answers.
inline std::vector<ti::ScriptedResponse> add_script(std::string answer = "The sum is 5.") {
  return {ti::ScriptedResponse::calls({{"call_1", "add_numbers", {{"a", 2}, {"b", 3}}}}),
          ti::ScriptedResponse::answer(std::move(answer))};
}

}  // namespace tavren_agents::agent::testing
