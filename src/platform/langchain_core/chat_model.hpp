// Chat models: a conversation in, an AI message out, optionally with tools offered to the model.
//
// `bind_tools` returns a new model that offers the given tools with every call and leaves the
// model it was made from unchanged, so that one model can serve several agents, each with its
// own tools, at the same time. A model is always held by std::shared_ptr. Neither a model nor a
// binding changes when it is called, so both may be called from several threads at once; the
// tools of a call reach `_agenerate` and `_astream` as their argument.
//
// A subclass implements `_agenerate` and, when it can stream, `_supports_streaming` and
// `_astream`. Inside a graph's event stream, a model that can stream reports each chunk as an
// "on_chat_model_stream" event while `ainvoke` collects the whole answer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/generator.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/langchain_core/base_tool.hpp"
#include "platform/langchain_core/messages.hpp"
#include "platform/langchain_core/runnable_config.hpp"

namespace langchain_core {

class BaseChatModel : public std::enable_shared_from_this<BaseChatModel> {
 public:
  BaseChatModel() = default;
  virtual ~BaseChatModel() = default;
  BaseChatModel(const BaseChatModel&) = delete;
  BaseChatModel& operator=(const BaseChatModel&) = delete;

  virtual std::string_view class_name() const noexcept { return "BaseChatModel"; }
  // The name that run events carry; the class name unless a model says otherwise.
  virtual std::string model_name() const { return std::string(class_name()); }

  // A model that offers `tools` (their specs, see tool_spec) with every call. Binding a bound
  // model replaces its tools.
  std::shared_ptr<BaseChatModel> bind_tools(const std::vector<ToolPtr>& tools);
  // The tool specs this model offers with every call (empty unless bound).
  virtual const std::vector<host::JsonObject>& bound_tools() const noexcept;

  host::Task<AIMessage> ainvoke(std::vector<MessagePtr> messages, RunnableConfig config = {});
  // Blocking form of ainvoke; runs it on the loops kept for the process
  // (host::BlockingLoops::for_process), so that later calls reuse the model's connections.
  AIMessage invoke(std::vector<MessagePtr> messages, RunnableConfig config = {});
  // The answer in chunks; a model that cannot stream gives its whole answer as one chunk.
  host::AsyncGenerator<AIMessageChunk> astream(std::vector<MessagePtr> messages, RunnableConfig config = {});

 protected:
  virtual host::Task<AIMessage> _agenerate(const std::vector<MessagePtr>& messages,
                                           const std::vector<host::JsonObject>& tools,
                                           const RunnableConfig& config) = 0;
  virtual bool _supports_streaming() const noexcept { return false; }
  virtual host::AsyncGenerator<AIMessageChunk> _astream(std::vector<MessagePtr> messages,
                                                        std::vector<host::JsonObject> tools, RunnableConfig config);

 private:
  friend class BoundChatModel;
  host::Task<AIMessage> generate(std::vector<MessagePtr> messages, RunnableConfig config);
  std::shared_ptr<BaseChatModel> self();
};

using ChatModelPtr = std::shared_ptr<BaseChatModel>;

// A model with tools bound to it; the result of bind_tools.
class BoundChatModel final : public BaseChatModel {
 public:
  BoundChatModel(ChatModelPtr base, std::vector<host::JsonObject> tools, std::vector<ToolPtr> tool_objects);

  std::string_view class_name() const noexcept override { return "BoundChatModel"; }
  std::string model_name() const override { return base_->model_name(); }
  const std::vector<host::JsonObject>& bound_tools() const noexcept override { return tools_; }
  const ChatModelPtr& bound() const noexcept { return base_; }
  const std::vector<ToolPtr>& tool_objects() const noexcept { return tool_objects_; }

 protected:
  host::Task<AIMessage> _agenerate(const std::vector<MessagePtr>& messages, const std::vector<host::JsonObject>& tools,
                                   const RunnableConfig& config) override;
  bool _supports_streaming() const noexcept override { return base_->_supports_streaming(); }
  host::AsyncGenerator<AIMessageChunk> _astream(std::vector<MessagePtr> messages, std::vector<host::JsonObject> tools,
                                                RunnableConfig config) override;

 private:
  ChatModelPtr base_;
  std::vector<host::JsonObject> tools_;
  std::vector<ToolPtr> tool_objects_;
};

}  // namespace langchain_core
