// The model an LLM agent calls. A model is named by text ("gemini-2.0-flash"); the registry turns
// the name into a model object. Gemini names are served by the inference library's Google
// provider over the Gemini REST API (credentials from the environment, as that provider reads
// them); a name of the inference library's "<provider>/<name>" form is served by that provider.
// Tests and applications can register their own models for a name pattern.
//
// One model may serve several agents (a sub-agent without a model of its own inherits its
// parent's), on several threads at once: an InvokerLlm changes nothing when it is called and hands
// each call's tools to its invoker with the call. The registry is guarded.
//
//   google_adk::LLMRegistration scripted("scripted-.*", [invoker](const std::string& name) {
//     return std::make_shared<google_adk::InvokerLlm>(name, invoker);
//   });
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/google_adk/function_tool.hpp"
#include "platform/google_adk/genai_types.hpp"
#include "platform/tavren_inference/lm_invoker.hpp"

namespace google_adk {

// One model call: the system instruction, the conversation so far, the tools on offer.
struct LlmRequest {
  std::string model;
  std::string system_instruction;
  std::vector<genai::Content> contents;
  std::vector<FunctionDeclaration> tools;
  genai::GenerateContentConfig config;
};

struct LlmResponse {
  std::optional<genai::Content> content;  // role "model"
  std::optional<host::JsonObject> usage_metadata;
};

class BaseLlm {
 public:
  explicit BaseLlm(std::string model_) : model(std::move(model_)) {}
  virtual ~BaseLlm() = default;
  BaseLlm(const BaseLlm&) = delete;
  BaseLlm& operator=(const BaseLlm&) = delete;

  virtual std::string_view class_name() const noexcept { return "BaseLlm"; }
  virtual host::Task<LlmResponse> generate_content_async(LlmRequest request) = 0;

  const std::string model;
};

using BaseLlmPtr = std::shared_ptr<BaseLlm>;

// A model served by an LM invoker of the inference library: the request becomes the invoker's
// messages and tool definitions, its output the response's text and function calls.
class InvokerLlm : public BaseLlm {
 public:
  InvokerLlm(std::string model, tavren_inference::LMInvokerPtr invoker);

  std::string_view class_name() const noexcept override { return "InvokerLlm"; }
  host::Task<LlmResponse> generate_content_async(LlmRequest request) override;

  static std::vector<tavren_inference::Message> to_messages(const LlmRequest& request);
  static LlmResponse to_response(const tavren_inference::LMOutput& output);

  const tavren_inference::LMInvokerPtr invoker;
};

using LlmFactory = std::function<BaseLlmPtr(const std::string& model_name)>;

// Registers (or replaces) the factory for names that match `pattern` (a whole-name regular
// expression). Later registrations are tried first.
void register_llm(const std::string& pattern, LlmFactory factory);
bool unregister_llm(const std::string& pattern);
// The model for `model_name`; host::ValueError "Model <name> not found." when nothing serves it.
BaseLlmPtr resolve_llm(const std::string& model_name);

// A registration for its own lifetime that puts back what it replaced (tests).
class LLMRegistration {
 public:
  LLMRegistration(std::string pattern, LlmFactory factory);
  ~LLMRegistration();
  LLMRegistration(const LLMRegistration&) = delete;
  LLMRegistration& operator=(const LLMRegistration&) = delete;

 private:
  std::string pattern_;
  std::optional<LlmFactory> previous_;
};

}  // namespace google_adk
