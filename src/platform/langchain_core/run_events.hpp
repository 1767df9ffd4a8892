// The events of runs (model calls, tool calls, graph nodes) for a graph's event stream.
//
// A graph that streams its events installs a sink for the tasks of its run; models and tools
// report to the sink of the context they run in. Without a sink (every ordinary run) reporting
// costs one context lookup.
//
// Event record: {"event", "name", "run_id", "parent_ids", "tags", "metadata", "data"}, with
// "event" one of "on_chain_start", "on_chain_end", "on_chat_model_start", "on_chat_model_stream",
// "on_chat_model_end", "on_tool_start", "on_tool_end", "on_tool_error".
//
// Threads: the sink is found through the current context, so each run reaches its own; a sink
// may be called from a worker thread that got the run's context, so push() must be safe for that
// (the graph's sink is).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/context.hpp"
#include "host/json.hpp"

namespace langchain_core {

class RunEventSink {
 public:
  explicit RunEventSink(std::vector<std::string> parent_ids = {}) : parent_ids_(std::move(parent_ids)) {}
  virtual ~RunEventSink() = default;

  // Builds the event record and hands it to push().
  void emit(std::string_view event, std::string_view name, std::string_view run_id, host::JsonObject data);
  const std::vector<std::string>& parent_ids() const noexcept { return parent_ids_; }

 protected:
  virtual void push(host::JsonObject event) = 0;

 private:
  std::vector<std::string> parent_ids_;
};

using RunEventSinkPtr = std::shared_ptr<RunEventSink>;

// The sink of the current context, or null.
RunEventSink* current_run_event_sink() noexcept;
// Installs `sink` (null: none) in the current context; the token restores the previous one.
host::ContextToken set_run_event_sink(RunEventSinkPtr sink);
void reset_run_event_sink(host::ContextToken& token);

// The event record.
host::JsonObject make_run_event(std::string_view event, std::string_view name, std::string_view run_id,
                                host::JsonObject data, const std::vector<std::string>& parent_ids = {});

// A fresh run id (UUID4 text).
std::string new_run_id();

}  // namespace langchain_core
