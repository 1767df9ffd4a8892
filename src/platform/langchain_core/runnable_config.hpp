// The run configuration of one call (a model call, a tool call, a graph run).
//
// Its data is JSON: "configurable" (thread id and other per-run settings), "metadata"
// (per-request settings such as tool configurations), "recursion_limit" for graph runs, and any
// entries callers add. Live objects that a call must carry (a tool-output manager, say) sit in
// `objects`, beside the data.
//
// Threads: a configuration is a value of one call, not guarded; a copy shares the live objects,
// which guard themselves.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/json.hpp"
#include "platform/langchain_core/live_objects.hpp"

namespace langchain_core {

struct RunnableConfig {
  host::JsonObject data;
  LiveObjects objects;

  RunnableConfig() = default;
  explicit RunnableConfig(host::JsonObject data_) : data(std::move(data_)) {}

  // The "configurable" / "metadata" maps, or nullptr when absent or not maps.
  const host::JsonObject* configurable() const noexcept;
  const host::JsonObject* metadata() const noexcept;
  // The same, created empty when absent (an entry of another kind is replaced).
  host::JsonObject& configurable_mut();
  host::JsonObject& metadata_mut();

  // The value of `key` in "configurable" as text (a number is written out), or nothing when
  // absent, null or empty.
  std::optional<std::string> configurable_text(std::string_view key) const;
  std::optional<std::string> thread_id() const { return configurable_text("thread_id"); }
};

}  // namespace langchain_core
