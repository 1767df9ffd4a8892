// The LM invoker: calls one model of one provider with a conversation and the tools of the call.
//
// invoke() applies the retry settings around the provider's _invoke(): connection failures and
// time-outs are tried again after a growing wait, unless a piece of the answer has already gone
// to the event emitter; such a failure is raised as it is: whoever reads the pieces has shown or
// kept them, and a new attempt would send them again from the start (or different ones). A call
// has one count of tries, whatever its failures: an _invoke that tries a request again itself
// (the HTTP providers, after a status worth another try) counts on in the call's count
// (Request::attempt), so that a call makes at most max_retries + 1 tries. The
// time bound of an attempt (`timeout`) bounds each wait of the call: for the answer to begin, and
// then between its pieces, never the whole answer, however long it keeps coming. The HTTP
// providers bound those waits themselves (bounds_each_wait); for any other invoker the bound is
// the attempt's.
//
// One invoker may serve several agents, and calls on several threads at once. The tools of a call
// travel with the call (the `tools` argument of invoke), so concurrent calls never see each
// other's tools. The invoker's own set (set_tools, or the configuration's tools) is what a call
// without tools of its own offers; it is held as one immutable set behind a lock, so a call keeps
// the set it started with while another caller replaces it. Everything else an invoker holds is
// fixed when it is built, except the retry settings, which set_retry_config changes only before
// the invoker is shared.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/langchain_core/base_tool.hpp"
#include "platform/tavren_core/event_emitter.hpp"
#include "platform/tavren_core/retry_config.hpp"
#include "platform/tavren_inference/model_id.hpp"
#include "platform/tavren_inference/schema.hpp"

namespace tavren_inference {

// The configuration an invoker is built with.
struct LMInvokerConfig {
  std::optional<tavren_core::RetryConfig> retry_config;
  bool output_analytics = false;
  std::vector<langchain_core::ToolPtr> tools;
  std::optional<host::JsonObject> default_hyperparameters;
  host::JsonObject extra;  // provider-specific settings
};

// The tools of a call or of an invoker, immutable once made.
using ToolSet = std::shared_ptr<const std::vector<ToolDefinition>>;
ToolSet make_tool_set(std::vector<ToolDefinition> definitions);
ToolSet make_tool_set(const std::vector<langchain_core::ToolPtr>& tools);

class BaseLMInvoker {
 public:
  explicit BaseLMInvoker(ModelId model_id, LMInvokerConfig config = {});
  virtual ~BaseLMInvoker() = default;
  BaseLMInvoker(const BaseLMInvoker&) = delete;
  BaseLMInvoker& operator=(const BaseLMInvoker&) = delete;

  virtual std::string_view class_name() const noexcept { return "BaseLMInvoker"; }

  const ModelId& model_id() const noexcept { return model_id_; }
  // The provider's value ("openai", "openai-compatible", ...).
  const std::string& model_provider() const noexcept { return model_id_.provider(); }
  const std::string& model_name() const noexcept { return model_id_.name(); }

  // Replaces the invoker's own tools with those of `tools` (their specs).
  void set_tools(const std::vector<langchain_core::ToolPtr>& tools);
  void set_tool_definitions(std::vector<ToolDefinition> tools);
  void clear_tools();
  ToolSet tools() const;

  const tavren_core::RetryConfig& retry_config() const noexcept { return retry_config_; }
  void set_retry_config(tavren_core::RetryConfig config) { retry_config_ = std::move(config); }
  bool output_analytics() const noexcept { return output_analytics_; }
  const host::JsonObject& default_hyperparameters() const noexcept { return default_hyperparameters_; }
  const host::JsonObject& extra_config() const noexcept { return extra_; }

  // One model call. `hyperparameters` override the defaults for this call. `tools` are the
  // tools of this call alone (an empty set offers none); null offers the invoker's own set.
  host::Task<LMOutput> invoke(std::vector<Message> messages,
                              std::shared_ptr<tavren_core::EventEmitter> event_emitter = nullptr,
                              host::JsonObject hyperparameters = {}, ToolSet tools = nullptr);

 protected:
  struct Request {
    const std::vector<Message>& messages;
    const std::vector<ToolDefinition>& tools;
    tavren_core::EventEmitter* event_emitter;  // may be null
    const host::JsonObject& hyperparameters;
    // The call's count of tries, from 0: which try this _invoke is. An _invoke that tries again
    // itself advances it for each new try, so that invoke() counts on from there.
    int& attempt;
  };
  virtual host::Task<LMOutput> _invoke(const Request& request) = 0;
  // True when _invoke bounds each of its waits by the retry settings' timeout itself, so that
  // invoke() must not bound the whole attempt (which would cut a long answer that keeps coming).
  virtual bool bounds_each_wait() const noexcept { return false; }

 private:
  ModelId model_id_;
  tavren_core::RetryConfig retry_config_;
  bool output_analytics_ = false;
  host::JsonObject default_hyperparameters_;
  host::JsonObject extra_;
  mutable std::mutex tools_lock_;
  ToolSet tools_;
};

using LMInvokerPtr = std::shared_ptr<BaseLMInvoker>;

// The definition of one tool as a model sees it.
ToolDefinition tool_definition(const langchain_core::BaseTool& tool);

}  // namespace tavren_inference
