// A chat model that answers from a script (see scripted_script.hpp) and records every call with
// the tools it was offered. It streams: a response's chunks are its stream (its whole text as one
// chunk when it has none); the last chunk carries the tool calls and the usage.
//
// Answers carry "finish_reason" "stop" in their response metadata, or "tool_calls" when they call
// tools, and the usage as usage metadata.
//
// Calls may run on several threads at once: the script and the record of calls are guarded.
#pragma once

#include <mutex>
#include <vector>

#include "platform/langchain_core/chat_model.hpp"
#include "platform/tavren_inference/scripted_script.hpp"

namespace tavren_inference {

class ScriptedChatModel : public langchain_core::BaseChatModel {
 public:
  struct Call {
    std::vector<langchain_core::MessagePtr> messages;
    std::vector<host::JsonObject> tools;  // tool specs {"name", "description", "parameters"}
    host::JsonObject config;

    std::vector<std::string> tool_names() const;
  };

  // Use std::make_shared: chat models are shared.
  explicit ScriptedChatModel(std::vector<ScriptedResponse> script = {}, std::string name = "scripted-chat-model");

  std::string_view class_name() const noexcept override { return "ScriptedChatModel"; }
  std::string model_name() const override { return name_; }

  ScriptedScript& script() noexcept { return script_; }
  std::vector<Call> calls() const;
  std::size_t call_count() const;

  // The AI message of a response, as this model answers it.
  static langchain_core::AIMessage to_message(const ScriptedResponse& response);

 protected:
  host::Task<langchain_core::AIMessage> _agenerate(const std::vector<langchain_core::MessagePtr>& messages,
                                                   const std::vector<host::JsonObject>& tools,
                                                   const langchain_core::RunnableConfig& config) override;
  bool _supports_streaming() const noexcept override { return true; }
  host::AsyncGenerator<langchain_core::AIMessageChunk> _astream(std::vector<langchain_core::MessagePtr> messages,
                                                                std::vector<host::JsonObject> tools,
                                                                langchain_core::RunnableConfig config) override;

 private:
  ScriptedResponse take(const std::vector<langchain_core::MessagePtr>& messages, const std::vector<host::JsonObject>& tools,
                        const langchain_core::RunnableConfig& config);

  ScriptedScript script_;
  std::string name_;
  mutable std::mutex calls_lock_;
  std::vector<Call> calls_;
};

}  // namespace tavren_inference
