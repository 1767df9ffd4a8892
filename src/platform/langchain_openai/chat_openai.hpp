// The chat-completions chat model: a langchain_core::BaseChatModel over the OpenAI invoker of the
// inference library, so that the example programs that take a chat model reach a real server.
//
//   auto model = std::make_shared<langchain_openai::ChatOpenAI>(ChatOpenAI::Options{.model = "gpt-4o"});
//   AIMessage answer = co_await model->bind_tools(tools)->ainvoke(messages);
//
// The key comes from the options or from OPENAI_API_KEY when the model is made, the base URL from
// the options, OPENAI_BASE_URL or the public endpoint. A call without a key fails before any
// request is made, naming OPENAI_API_KEY.
//
// `max_tokens` goes to OpenAI's own hosts (api.openai.com, and regional ones such as
// eu.api.openai.com) and to Azure's (RESOURCE.openai.azure.com/openai/v1, or with a recent
// api-version) as "max_completion_tokens", the field their reasoning models require, and to any
// other base URL as "max_tokens": a server that only speaks the format (a local one, a proxy) may
// know no other. The answer's "finish_reason" in its response metadata is the server's ("length",
// "content_filter", ...), "tool_calls" when it calls tools; a refusal comes back as the answer's
// text. A call the server left unnamed gets an id of its own, as every call needs one.
//
// One model may serve several agents, on several threads at once: its settings are fixed when it
// is made, and each call hands its own tools to the invoker it shares.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/langchain_core/chat_model.hpp"

namespace tavren_inference::providers {
class OpenAILMInvoker;
}

namespace langchain_openai {

class ChatOpenAI : public langchain_core::BaseChatModel {
 public:
  struct Options {
    std::string model = "gpt-4o-mini";
    std::optional<double> temperature;
    std::optional<int> max_tokens;
    bool streaming = false;
    std::string base_url;    // empty: OPENAI_BASE_URL, else the public endpoint
    std::string api_key;     // empty: OPENAI_API_KEY
    // Retries after a lost connection or a time-out, unless the answer has streamed pieces
    // already (they are never sent twice); rate limits wait as long as the server asks.
    int max_retries = 2;
    // Seconds the server may keep a call waiting: for its answer to begin, then between pieces.
    std::optional<double> timeout;
  };

  ChatOpenAI();
  explicit ChatOpenAI(Options options);
  ~ChatOpenAI() override;

  std::string_view class_name() const noexcept override { return "ChatOpenAI"; }
  std::string model_name() const override { return options_.model; }
  const std::string& model() const noexcept { return options_.model; }
  bool streaming() const noexcept { return options_.streaming; }
  // The settings without the key.
  host::JsonObject to_json() const;

 protected:
  host::Task<langchain_core::AIMessage> _agenerate(const std::vector<langchain_core::MessagePtr>& messages,
                                                   const std::vector<host::JsonObject>& tools,
                                                   const langchain_core::RunnableConfig& config) override;
  bool _supports_streaming() const noexcept override { return options_.streaming; }
  host::AsyncGenerator<langchain_core::AIMessageChunk> _astream(std::vector<langchain_core::MessagePtr> messages,
                                                                std::vector<host::JsonObject> tools,
                                                                langchain_core::RunnableConfig config) override;

 private:
  Options options_;
  std::shared_ptr<tavren_inference::providers::OpenAILMInvoker> invoker_;
};

}  // namespace langchain_openai
