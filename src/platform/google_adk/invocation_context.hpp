// What one invocation of an agent (one user message answered) carries: its id, the agent, the
// session and its service, the user's message and the run settings.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/google_adk/genai_types.hpp"
#include "platform/google_adk/sessions.hpp"

namespace google_adk {

class BaseAgent;

struct RunConfig {
  // Bound on the model calls of one invocation, so that a model that keeps calling tools ends.
  int max_llm_calls = 500;
};

// "e-" followed by a random UUID.
std::string new_invocation_context_id();

struct InvocationContext {
  std::string invocation_id;
  std::shared_ptr<BaseAgent> agent;
  SessionPtr session;
  std::shared_ptr<InMemorySessionService> session_service;
  std::optional<genai::Content> user_content;
  RunConfig run_config;

  // Counts a model call; host::RuntimeError when the bound of run_config is passed.
  void increment_llm_call_count();

 private:
  int llm_calls_ = 0;
};

using InvocationContextPtr = std::shared_ptr<InvocationContext>;

}  // namespace google_adk
