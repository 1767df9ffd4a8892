// What the source files of BaseLangGraphAgent share: the module logger and small helpers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/json.hpp"
#include "host/logging.hpp"

namespace tavren_agents::agent::detail {

// The output of a run whose final state holds no answer.
inline constexpr std::string_view NO_OUTPUT_TEXT = "Error: Could not extract output from agent's final state.";

// Among a run's live objects (RunKwargs::objects), a std::function<void()> that the run calls
// once another run waits for its turn on the thread (ThreadTurns::when_waited_for): the plain
// stream over an LM invoker lifts its hand-over's bound with it, so that its run goes on to its
// end without the reader.
inline constexpr std::string_view kWhenTurnWaitedForKey = "tavren_agents.when_turn_waited_for";

// The logger of the module "tavren_agents.agent.base_langgraph_agent".
host::Logger& base_langgraph_agent_logger();

// Runs `write`, a log line: whatever a log handler or filter throws is dropped. For the places that
// must go on past their log lines (the memory hooks, which never raise; a stream's clean-up, which
// runs in a destructor).
template <class Write>
void log_quietly(Write&& write) noexcept {
  try {
    write();
  } catch (...) {
  }
}

// The text of the error being handled (what() of a std::exception, else its kind).
std::string current_error_text();

// Empty as the agent's options count it: null, false, zero, or an empty text, list or map.
bool is_empty_value(const host::Json& value) noexcept;

// A thread id as text: a text as it is, a number written out; nothing for an empty value.
std::optional<std::string> thread_id_text(const host::Json& value);

// The run's "memory_user_id" option as text; nothing when absent or null.
std::optional<std::string> memory_user_id_of(const host::JsonObject& kwargs);

// The text of a run's answer as memory keeps it: a text as it is, null as "", else its printed form.
std::string answer_text(const host::Json& output);

}  // namespace tavren_agents::agent::detail
