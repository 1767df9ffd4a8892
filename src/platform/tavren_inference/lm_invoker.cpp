/*
 * Runs a model call as a loop of attempts around the provider's _invoke(). Each call fixes its
 * tools, hyperparameters and retry settings at the start, then gives every attempt a new emitter
 * that relays events to the caller's. That emitter's response flag, the kind of error and the
 * shared count of tries decide together whether a failure is retried or rethrown. The invoker's
 * own tools are an immutable shared set, swapped under a lock.
 */
#include "platform/tavren_inference/lm_invoker.hpp"

#include <random>
#include <string>

#include "host/errors.hpp"

namespace tavren_inference {

namespace {

// One shared empty set, so that tools_ is never null and invoke() can dereference what tools()
// returns.
const ToolSet& empty_tools() {
  static const ToolSet none = make_tool_set(std::vector<ToolDefinition>{});
  return none;
}

// Rethrows the stored exception to sort it by type: connection failures and time-outs are worth
// another try, anything else is final.
bool is_transient(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const host::ConnectionError&) {
    return true;
  } catch (const host::TimeoutError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Hands an attempt's events on to the caller's emitter.
class AttemptRelay : public tavren_core::EventHandler {
 public:
  explicit AttemptRelay(std::shared_ptr<tavren_core::EventEmitter> target)
      : EventHandler("lm_invoker_attempt"), target_(std::move(target)) {}
  host::Task<> handle(const tavren_core::Event& event) override {
    // Passes on type, level and value only; the target's emit gives the event a new id and
    // timestamp. close() is not overridden, so the caller's emitter stays open across attempts.
    co_await target_->emit(event.type, event.level, event.value);
  }

 private:
  std::shared_ptr<tavren_core::EventEmitter> target_;
};

}  // namespace

ToolDefinition tool_definition(const langchain_core::BaseTool& tool) {
  return ToolDefinition{tool.name, tool.description, tool.parameters_schema()};
}

ToolSet make_tool_set(std::vector<ToolDefinition> definitions) {
  return std::make_shared<const std::vector<ToolDefinition>>(std::move(definitions));
}

ToolSet make_tool_set(const std::vector<langchain_core::ToolPtr>& tools) {
  std::vector<ToolDefinition> definitions;
  definitions.reserve(tools.size());
  for (std::size_t position = 0; position < tools.size(); ++position) {
    // Checked before the dereference below, with the position in the message so the caller can
    // find the empty entry.
    if (!tools[position])
      throw host::ValueError("Tool at position " + std::to_string(position) + " of " + std::to_string(tools.size()) +
                             " is empty (a null tool pointer)");
    definitions.push_back(tool_definition(*tools[position]));
  }
  return make_tool_set(std::move(definitions));
}

BaseLMInvoker::BaseLMInvoker(ModelId model_id, LMInvokerConfig config)
    : model_id_(std::move(model_id)), tools_(empty_tools()) {
  if (config.retry_config) retry_config_ = std::move(*config.retry_config);
  output_analytics_ = config.output_analytics;
  if (config.default_hyperparameters) default_hyperparameters_ = std::move(*config.default_hyperparameters);
  extra_ = std::move(config.extra);
  if (!config.tools.empty()) set_tools(config.tools);
}

void BaseLMInvoker::set_tools(const std::vector<langchain_core::ToolPtr>& tools) {
  // Built before the lock is taken: other callers don't wait for it, and if a null tool makes it
  // throw, the old set stays in place.
  ToolSet set = make_tool_set(tools);
  std::lock_guard guard(tools_lock_);
  tools_ = std::move(set);
}

void BaseLMInvoker::set_tool_definitions(std::vector<ToolDefinition> tools) {
  ToolSet set = make_tool_set(std::move(tools));
  std::lock_guard guard(tools_lock_);
  tools_ = std::move(set);
}

void BaseLMInvoker::clear_tools() {
  std::lock_guard guard(tools_lock_);
  tools_ = empty_tools();
}

ToolSet BaseLMInvoker::tools() const {
  std::lock_guard guard(tools_lock_);
  // Copies the shared pointer under the lock; the copy keeps this set alive after another caller
  // replaces it.
  return tools_;
}

host::Task<LMOutput> BaseLMInvoker::invoke(std::vector<Message> messages,
                                           std::shared_ptr<tavren_core::EventEmitter> event_emitter,
                                           host::JsonObject hyperparameters, ToolSet tools) {
  // Only null falls back to the invoker's own set. An empty set is a valid pointer and offers no
  // tools.
  if (!tools) tools = this->tools();
  host::JsonObject params = default_hyperparameters_;
  // Overrides key by key: a default stays unless the call names the same key, and a nested object
  // is replaced whole.
  for (const auto& [k, v] : hyperparameters) params[k] = v;
  const tavren_core::RetryConfig retry = retry_config_;
  // The call's one count of tries, which an _invoke that tries again itself advances.
  int attempt = 0;
  while (true) {
    std::exception_ptr error;
    // The attempt's own emitter notes whether a piece of the answer went out, after which the
    // attempt is not tried again. A caller's emitter without handlers only asks for a streamed
    // answer: the attempt's has none either, and its pieces are built into no event.
    std::shared_ptr<tavren_core::EventEmitter> attempt_emitter;
    if (event_emitter) {
      std::vector<std::shared_ptr<tavren_core::EventHandler>> relay;
      if (!event_emitter->handlers().empty()) relay.push_back(std::make_shared<AttemptRelay>(event_emitter));
      attempt_emitter = std::make_shared<tavren_core::EventEmitter>(std::move(relay));
    }
    try {
      // The request holds references into this coroutine's locals, which outlive the awaited
      // _invoke(). `attempt` is passed by reference so that the provider's own retries are counted
      // here.
      Request request{messages, *tools, attempt_emitter.get(), params, attempt};
      if (retry.timeout && !bounds_each_wait())
        co_return co_await host::wait_for(_invoke(request), *retry.timeout, "the model's answer");
      co_return co_await _invoke(request);
    } catch (const std::exception&) {
      // C++ does not allow co_await inside a catch handler, so the error is kept and the wait
      // happens after the block.
      error = std::current_exception();
    }
    // With max_retries 3, attempts 0 to 3 may run, four in all. If _invoke() has already advanced
    // the count to 3, its failure is final.
    if (attempt >= retry.max_retries || !is_transient(error) || (attempt_emitter && attempt_emitter->response_emitted()))
      std::rethrow_exception(error);
    ++attempt;
    // The count was raised first, so the first wait is for retry number 1: between 0.5 and 1
    // second with the default settings.
    co_await host::sleep(retry.jittered_delay_for(attempt));
  }
}

}  // namespace tavren_inference
