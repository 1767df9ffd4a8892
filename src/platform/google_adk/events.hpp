// One step of an ADK run as it is stored in the session and handed to the runner's reader: who
// produced it (the user or an agent), its content, and which of its function calls run for long
// (their answer comes later, from outside the run, such as a credential the user grants).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/google_adk/genai_types.hpp"

namespace google_adk {

struct EventActions {
  // The tool's answer is shown as it is; the model is not asked to sum it up.
  bool skip_summarization = false;
  // Set when the agent hands control to the named sub-agent.
  std::optional<std::string> transfer_to_agent;
};

struct Event {
  std::string id;
  std::string invocation_id;
  std::string author;
  std::optional<genai::Content> content;
  double timestamp = 0.0;  // seconds since the epoch
  std::optional<std::set<std::string>> long_running_tool_ids;
  bool partial = false;
  EventActions actions;
  std::optional<host::JsonObject> usage_metadata;  // {"prompt_token_count", "candidates_token_count"}

  // A new event with a fresh id and the current time.
  static Event make(std::string author, std::optional<genai::Content> content, std::string invocation_id = {});

  std::vector<genai::FunctionCall> get_function_calls() const;
  std::vector<genai::FunctionResponse> get_function_responses() const;
  // True for the event that ends the agent's turn: no function call or response in it, not a
  // partial piece, or one that the reader has to answer from outside (long-running calls).
  bool is_final_response() const;
};

// "<8 random characters>"-style event ids, unique per process run.
std::string new_event_id();

}  // namespace google_adk
