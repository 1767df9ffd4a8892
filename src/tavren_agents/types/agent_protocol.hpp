// The structural interface of an agent: an id, a name, a description, and a blocking and an
// asynchronous way to run a query.
#pragma once

#include "host/json.hpp"
#include "host/task.hpp"

#include <string>
#include <string_view>
#include <type_traits>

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

namespace detail {

// Whether T has a member of a given name, of any kind (data, function, overloaded or template
// function): a class derived from T and from a probe that declares the name finds it twice, so
// naming it there is ambiguous exactly when T has it too. Taking &T::name instead would miss an
// overloaded or template member, whose address needs a target type.
struct AgentProtocolProbe {
  int id, name, description, run, arun;
};
template <class T>
struct AgentProtocolProbed : T, AgentProtocolProbe {};

// Something of any type, for calling an operation whose parameters are unknown.
struct AnyArgument {
  template <class U>
  operator U() const;
};

// A final class cannot be derived from, so its operations are looked for by use: an operation
// counts when its address can be taken or when it can be called with up to three arguments.
template <class T>
concept ConformsAsFinalClass = requires(T& agent) {
  agent.id;
  agent.name;
  agent.description;
} && (requires { &T::run; } || requires(T& agent) { agent.run(); } ||
      requires(T& agent, AnyArgument a) { agent.run(a); } ||
      requires(T& agent, AnyArgument a) { agent.run(a, a); } ||
      requires(T& agent, AnyArgument a) { agent.run(a, a, a); }) &&
    (requires { &T::arun; } || requires(T& agent) { agent.arun(); } ||
     requires(T& agent, AnyArgument a) { agent.arun(a); } ||
     requires(T& agent, AnyArgument a) { agent.arun(a, a); } ||
     requires(T& agent, AnyArgument a) { agent.arun(a, a, a); });

template <class T>
concept ConformsAsClass = !requires { &AgentProtocolProbed<T>::id; } && !requires { &AgentProtocolProbed<T>::name; } &&
                          !requires { &AgentProtocolProbed<T>::description; } &&
                          !requires { &AgentProtocolProbed<T>::run; } && !requires { &AgentProtocolProbed<T>::arun; };

}  // namespace detail

// Conformance by shape, as the interface has it: all five members present, whatever their
// types and signatures.
template <class T>
concept ConformsToAgentProtocol = std::is_class_v<T> && ((std::is_final_v<T> && detail::ConformsAsFinalClass<T>) ||
                                                          (!std::is_final_v<T> && detail::ConformsAsClass<T>));

}  // namespace tavren_agents::types
