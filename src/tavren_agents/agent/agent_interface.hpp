// The contract of every agent: the attributes each one carries and the five operations each one
// offers. Agents are held by std::shared_ptr and are never copied.
//
// The base bodies of the pure operations are defined: an implementation may call them
// explicitly, and they raise host::NotImplementedError naming the agent's own class
// ("'<class>' has not implemented the 'run' method.").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/generator.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/a2a/agent_card.hpp"
#include "platform/tavren_inference/lm_invoker.hpp"
#include "tavren_agents/agent/config.hpp"

namespace tavren_agents::agent {

class AgentInterface {
 public:
  // A non-empty description is kept; an absent or empty one becomes the instruction. `kwargs`
  // are the keywords a derived constructor did not consume: accepted and dropped.
  AgentInterface(std::string name, std::string instruction, std::optional<std::string> description = std::nullopt,
                 tavren_inference::LMInvokerPtr lm_invoker = nullptr, BaseAgentConfigPtr config = nullptr,
                 const host::JsonObject& kwargs = {});
  virtual ~AgentInterface();
  AgentInterface(const AgentInterface&) = delete;
  AgentInterface& operator=(const AgentInterface&) = delete;

  // The class name that messages and class-keyed tables (the executor for to_a2a among them) use.
  // Each class declares its own; a subclass that declares none inherits its base's name, and so
  // its base's executor. C++ has no most-derived class name short of typeid, whose text is
  // compiler-specific and which the library keeps out of dispatch.
  virtual std::string_view class_name() const { return "AgentInterface"; }

  // The MCP server configuration (server name -> settings); empty unless a class keeps one.
  virtual host::JsonObject mcp_config() const { return {}; }

  // One query, one result: a map that holds at least "output".
  virtual host::Json run(std::string query, host::JsonObject kwargs) = 0;
  virtual host::Task<host::Json> arun(std::string query, host::JsonObject kwargs) = 0;
  // The answer while it is produced: text chunks or maps.
  virtual host::AsyncGenerator<host::Json> arun_stream(std::string query, host::JsonObject kwargs) = 0;
  // Server name -> settings map.
  virtual void add_mcp_server(const host::Json& mcp_config) = 0;
  virtual void register_a2a_agents(std::vector<::a2a::AgentCard> agents) = 0;

  std::string name;
  std::string instruction;
  std::string description;
  tavren_inference::LMInvokerPtr lm_invoker;
  BaseAgentConfigPtr config;

 protected:
  // host::NotImplementedError "'<class_name()>' has not implemented the '<operation>' method."
  [[noreturn]] void raise_not_implemented(std::string_view operation) const;
};

using AgentInterfacePtr = std::shared_ptr<AgentInterface>;

}  // namespace tavren_agents::agent
