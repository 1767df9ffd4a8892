// What the Langflow agent's source files share.
#pragma once

#include <optional>
#include <string>

#include "host/json.hpp"
#include "host/logging.hpp"

namespace tavren_agents::agent::langflow_detail {

// "tavren_agents.agent.langflow_agent": every line of the agent goes there.
host::Logger& langflow_logger();

// A session id as the Langflow server takes it: text as it is, any other value in its text form.
std::string session_text(const host::Json& session_id);

// A flow id as the log lines print it ("None" when unset).
std::string printed(const std::optional<std::string>& value);

}  // namespace tavren_agents::agent::langflow_detail
