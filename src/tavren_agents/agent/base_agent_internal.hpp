// What the base agent's source files share.
#pragma once

#include <string>

#include "host/json.hpp"
#include "host/logging.hpp"
#include "tavren_agents/agent/base_agent.hpp"

namespace tavren_agents::agent {

// The logger "tavren_agents.agent.base_agent".
host::Logger& base_agent_logger();

// The printed form of a JSON value's type in messages ("<class 'list'>").
std::string json_type_repr(const host::Json& value);

// The credentials in the environment variable of the model's provider, or null.
host::Json credentials_from_environment(const ModelIdInput& model);

}  // namespace tavren_agents::agent
