// Runs an agent for one user message in a session: the message is added to the session, and the
// root agent's events are yielded as the run produces them.
#pragma once

#include <memory>
#include <string>

#include "host/generator.hpp"
#include "platform/google_adk/events.hpp"
#include "platform/google_adk/genai_types.hpp"
#include "platform/google_adk/llm_agent.hpp"
#include "platform/google_adk/sessions.hpp"

namespace google_adk {

class Runner {
 public:
  Runner(AgentPtr agent, std::string app_name, std::shared_ptr<InMemorySessionService> session_service);

  // host::ValueError "Session not found: <id>" when the session does not exist. A reader may
  // stop early and drop the stream.
  host::AsyncGenerator<Event> run_async(std::string user_id, std::string session_id, genai::Content new_message,
                                        RunConfig run_config = {});

  const AgentPtr agent;
  const std::string app_name;
  const std::shared_ptr<InMemorySessionService> session_service;
};

}  // namespace google_adk
