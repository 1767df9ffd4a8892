#include "tavren_agents/types/agent_protocol.hpp"

namespace tavren_agents::types {

host::Json AgentProtocol::run(std::string_view, const host::JsonObject&) { return nullptr; }

host::Task<host::Json> AgentProtocol::arun(std::string, host::JsonObject) { co_return nullptr; }

}  // namespace tavren_agents::types
