#include "tavren_agents/agent/agent_interface.hpp"

#include "host/errors.hpp"

namespace tavren_agents::agent {

AgentInterface::AgentInterface(std::string name, std::string instruction, std::optional<std::string> description,
                               tavren_inference::LMInvokerPtr lm_invoker, BaseAgentConfigPtr config,
                               const host::JsonObject& /*kwargs*/)
    : name(std::move(name)),
      instruction(std::move(instruction)),
      lm_invoker(std::move(lm_invoker)),
      config(std::move(config)) {
  this->description = description && !description->empty() ? std::move(*description) : this->instruction;
}

AgentInterface::~AgentInterface() = default;

void AgentInterface::raise_not_implemented(std::string_view operation) const {
  throw host::NotImplementedError("'" + std::string(class_name()) + "' has not implemented the '" +
                                  std::string(operation) + "' method.");
}

host::Json AgentInterface::run(std::string, host::JsonObject) { raise_not_implemented("run"); }

host::Task<host::Json> AgentInterface::arun(std::string, host::JsonObject) {
  raise_not_implemented("arun");
  co_return nullptr;
}

host::AsyncGenerator<host::Json> AgentInterface::arun_stream(std::string, host::JsonObject) {
  // Raises when it is first read, as an awaited operation would, and yields nothing.
  std::string cls(class_name());
  return host::make_generator<host::Json>([cls](host::Yield<host::Json>) -> host::Task<> {
    // The body suspends once before it raises: a body that fails before its first suspension
    // upsets the generator start-up when it happens twice on one loop turn.
    co_await host::sleep(0);
    throw host::NotImplementedError("'" + cls + "' has not implemented the 'arun_stream' method.");
  });
}

void AgentInterface::add_mcp_server(const host::Json&) { raise_not_implemented("add_mcp_server"); }

void AgentInterface::register_a2a_agents(std::vector<::a2a::AgentCard>) { raise_not_implemented("register_a2a_agents"); }

}  // namespace tavren_agents::agent
