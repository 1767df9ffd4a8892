// The structural interface of an agent: an id, a name, a description, and a blocking and an
// asynchronous way to run a query.
#pragma once

#include "host/json.hpp"
#include "host/task.hpp"

#include <string>
#include <string_view>

namespace tavren_agents::types {

// Defines the expected interface for an agent. Its own operations do nothing and give null;
// conforming agents supply their own (a JSON object of results).
class AgentProtocol {
 public:
  virtual ~AgentProtocol() = default;

  std::string id;
  std::string name;
  std::string description;

  // Synchronous execution method.
  virtual host::Json run(std::string_view query, const host::JsonObject& kwargs = {});
  // Asynchronous execution method.
  virtual host::Task<host::Json> arun(std::string query, host::JsonObject kwargs = {});
};

// Conformance by shape, as the interface has it: all five members present, whatever their
// types and signatures.
template <class T>
concept ConformsToAgentProtocol = requires(T& agent) {
  agent.id;
  agent.name;
  agent.description;
  &T::run;
  &T::arun;
};

}  // namespace tavren_agents::types
