// An LM invoker that answers from a script (see scripted_script.hpp) and records every call.
// Streamed chunks of a response go to the call's event emitter as "response" events before the
// output is returned. Calls may run on several threads at once: the script and the record of
// calls are guarded.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/tavren_inference/lm_invoker.hpp"
#include "platform/tavren_inference/scripted_script.hpp"

namespace tavren_inference {

class ScriptedLMInvoker : public BaseLMInvoker {
 public:
  struct Call {
    std::vector<Message> messages;
    std::vector<ToolDefinition> tools;
    bool had_event_emitter = false;
    host::JsonObject hyperparameters;

    std::vector<std::string> tool_names() const;
  };

  // No retries unless the configuration asks for them, so that scripted failures fail at once.
  explicit ScriptedLMInvoker(std::vector<ScriptedResponse> script = {},
                             ModelId model_id = ModelId(ModelProvider::OPENAI, "scripted-model"),
                             LMInvokerConfig config = {});

  std::string_view class_name() const noexcept override { return "ScriptedLMInvoker"; }

  ScriptedScript& script() noexcept { return script_; }
  std::vector<Call> calls() const;
  std::size_t call_count() const;

 protected:
  host::Task<LMOutput> _invoke(const Request& request) override;

 private:
  ScriptedScript script_;
  mutable std::mutex calls_lock_;
  std::vector<Call> calls_;
};

}  // namespace tavren_inference
