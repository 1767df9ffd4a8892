// The members of the agent classes, for tracing: a table per class of what it defines itself and
// of its base, so that a class's operations, own and inherited, can be listed without run-time
// introspection.
#pragma once

#include <string>
#include <vector>

namespace tavren_agents::sentry {

enum class MemberKind { Method, StaticMethod, ClassMethod, AsyncMethod, AsyncGenerator, Property, Attribute, NestedType };

struct MemberInfo {
  std::string name;
  MemberKind kind;
};

struct ClassInfo {
  std::string name;
  const ClassInfo* base = nullptr;   // the classes are singly derived
  std::vector<MemberInfo> members;   // defined by this class itself
};

// The public operations of `cls`, own and inherited, in ascending order of name, each named by
// the class that defines it ("BaseAgent.to_a2a"); a name a class redefines is its own.
// Properties, attributes, nested types and names beginning with "_" are left out.
std::vector<std::string> get_all_methods(const ClassInfo& cls);

// The tables of the agent classes.
const ClassInfo& agent_interface_class();
const ClassInfo& base_agent_class();
const ClassInfo& base_langgraph_agent_class();
const ClassInfo& langgraph_react_agent_class();
const ClassInfo& langgraph_agent_class();
const ClassInfo& langchain_agent_class();
const ClassInfo& google_adk_agent_class();

}  // namespace tavren_agents::sentry
