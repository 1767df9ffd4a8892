/*
 * Runs a chat model call whole or in chunks and reports it to the current run event sink, if there
 * is one. The invoke forms all lead to generate, which chooses between _agenerate and _astream and
 * emits the events; astream makes the same choice but emits none itself. Both read the tools from
 * the virtual bound_tools() and pass them down as an argument, which is how a binding adds its
 * tools without touching the model it wraps.
 */
#include "platform/langchain_core/chat_model.hpp"

#include "host/blocking_loops.hpp"
#include "host/errors.hpp"
#include "platform/langchain_core/run_events.hpp"

namespace langchain_core {

using host::Json;
using host::JsonObject;

namespace {

// bound_tools() returns a reference, so the empty list has to outlive the call.
const std::vector<JsonObject> kNoTools;

// The conversation goes in as a batch of one: messages m1 and m2 give {"input": {"messages": [[m1,
// m2]]}}, each in its JSON form.
JsonObject start_data(const std::vector<MessagePtr>& messages) {
  host::JsonArray batch;
  batch.emplace_back(messages_to_json(messages));
  return JsonObject{{"input", JsonObject{{"messages", std::move(batch)}}}};
}

}  // namespace

const std::vector<JsonObject>& BaseChatModel::bound_tools() const noexcept { return kNoTools; }

std::shared_ptr<BaseChatModel> BaseChatModel::self() {
  // lock() gives null for a model on the stack or one still in its constructor; throwing here
  // keeps that null out of bindings and generators.
  auto me = weak_from_this().lock();
  if (!me) throw host::ValueError("A chat model must be held by std::shared_ptr to be bound or streamed");
  return me;
}

std::shared_ptr<BaseChatModel> BaseChatModel::bind_tools(const std::vector<ToolPtr>& tools) {
  std::vector<JsonObject> specs;
  specs.reserve(tools.size());
  for (const auto& t : tools) specs.push_back(tool_spec(*t));
  ChatModelPtr base = self();
  // Rebinding starts from the inner model, so bindings do not nest: a model bound to [a] and then
  // to [b] offers just b.
  if (auto* bound = dynamic_cast<BoundChatModel*>(this)) base = bound->bound();
  return std::make_shared<BoundChatModel>(std::move(base), std::move(specs), tools);
}

host::AsyncGenerator<AIMessageChunk> BaseChatModel::_astream(std::vector<MessagePtr>, std::vector<JsonObject>,
                                                             RunnableConfig) {
  // This is a plain function, not a coroutine, so the error comes from the call itself and not
  // from the first next().
  throw host::NotImplementedError(std::string(class_name()) + " does not support streaming");
}

host::Task<AIMessage> BaseChatModel::generate(std::vector<MessagePtr> messages, RunnableConfig config) {
  // Keep the model alive for the whole call even if the caller drops its handle meanwhile.
  ChatModelPtr keep = weak_from_this().lock();
  RunEventSink* sink = current_run_event_sink();
  // With no sink there is nobody to read chunks, so even a model that can stream is asked for its
  // whole answer.
  if (!sink) co_return co_await _agenerate(messages, bound_tools(), config);

  std::string run_id = new_run_id();
  std::string name = model_name();
  sink->emit("on_chat_model_start", name, run_id, start_data(messages));
  AIMessage result;
  if (_supports_streaming()) {
    auto stream = _astream(messages, bound_tools(), config);
    std::optional<AIMessageChunk> total;
    while (auto chunk = co_await stream.next()) {
      sink->emit("on_chat_model_stream", name, run_id, JsonObject{{"chunk", chunk->to_json()}});
      if (total)
        *total += *chunk;
      else
        total = std::move(*chunk);
    }
    // A stream that ends without a chunk gives an empty message. If the stream throws, control
    // never gets here and no end event is emitted.
    result = total ? total->to_message() : AIMessage();
  } else {
    result = co_await _agenerate(messages, bound_tools(), config);
    // A model that does not stream hands its whole answer on as one piece, as astream does: a
    // reader of the pieces would otherwise get nothing at all.
    AIMessageChunk whole;
    // Assigning through the base reference fills the message part of the chunk and leaves the
    // chunk's own fields at their defaults.
    static_cast<AIMessage&>(whole) = result;
    sink->emit("on_chat_model_stream", name, run_id, JsonObject{{"chunk", whole.to_json()}});
  }
  sink->emit("on_chat_model_end", name, run_id, JsonObject{{"output", result.to_json()}});
  co_return result;
}

host::Task<AIMessage> BaseChatModel::ainvoke(std::vector<MessagePtr> messages, RunnableConfig config) {
  return generate(std::move(messages), std::move(config));
}

AIMessage BaseChatModel::invoke(std::vector<MessagePtr> messages, RunnableConfig config) {
  return host::BlockingLoops::for_process().run(ainvoke(std::move(messages), std::move(config)));
}

host::AsyncGenerator<AIMessageChunk> BaseChatModel::astream(std::vector<MessagePtr> messages, RunnableConfig config) {
  ChatModelPtr me = self();
  // The body runs after astream has returned, so it captures shared ownership of the model and its
  // own messages and config.
  return host::make_generator<AIMessageChunk>(
      [me, messages = std::move(messages), config = std::move(config)](host::Yield<AIMessageChunk> yield) -> host::Task<> {
        if (me->_supports_streaming()) {
          co_await yield.from(me->_astream(messages, me->bound_tools(), config));
          co_return;
        }
        AIMessage whole = co_await me->_agenerate(messages, me->bound_tools(), config);
        AIMessageChunk chunk;
        static_cast<AIMessage&>(chunk) = std::move(whole);
        co_await yield(std::move(chunk));
      });
}

BoundChatModel::BoundChatModel(ChatModelPtr base, std::vector<JsonObject> tools, std::vector<ToolPtr> tool_objects)
    : base_(std::move(base)), tools_(std::move(tools)), tool_objects_(std::move(tool_objects)) {}

host::Task<AIMessage> BoundChatModel::_agenerate(const std::vector<MessagePtr>& messages,
                                                 const std::vector<JsonObject>& tools, const RunnableConfig& config) {
  // The caller has already read the tools from this binding's bound_tools(), so they are passed on
  // as given. Going to base_'s _agenerate and not its ainvoke keeps one call to one set of run
  // events.
  return base_->_agenerate(messages, tools, config);
}

host::AsyncGenerator<AIMessageChunk> BoundChatModel::_astream(std::vector<MessagePtr> messages,
                                                              std::vector<JsonObject> tools, RunnableConfig config) {
  return base_->_astream(std::move(messages), std::move(tools), std::move(config));
}

}  // namespace langchain_core
