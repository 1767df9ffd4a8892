/*
 * Works out which operations of an agent class can be traced, from tables written by hand. Each
 * table is a function-local static that points to its base's table, so asking for a derived class
 * builds its bases first, and the pointers stay valid until statics are destroyed at exit.
 * get_all_methods follows those pointers from the given class up to the root and turns what it
 * meets into "Class.member" names. The tables are const and built once, so several threads may
 * read them together.
 */
#include "tavren_agents/sentry/class_members.hpp"

#include <map>

namespace tavren_agents::sentry {

namespace {

using K = MemberKind;

// Works by exclusion: a kind added to MemberKind counts as an operation, and so gets traced, until
// it is also ruled out here.
bool is_operation(MemberKind kind) {
  return kind != K::Property && kind != K::Attribute && kind != K::NestedType;
}

}  // namespace

// For LangGraphAgent, "run" is met first in BaseLangGraphAgent and again in AgentInterface; the
// first meeting is kept, so the result holds "BaseLangGraphAgent.run" and no "AgentInterface.run".
std::vector<std::string> get_all_methods(const ClassInfo& cls) {
  // name -> (defining class, kind); the most derived definition wins.
  std::map<std::string, std::pair<const ClassInfo*, MemberKind>> members;
  // The walk must go from derived to base, because try_emplace leaves an existing entry alone. The
  // kind is stored with the winner, so a property that redefines a base's method would hide that
  // method from the result as well.
  for (const ClassInfo* c = &cls; c; c = c->base)
    for (const auto& member : c->members) members.try_emplace(member.name, c, member.kind);
  // The map is keyed by the bare member name, so the output is sorted by member and not by the
  // full string: "BaseAgent.add_mcp_server" comes before "AgentInterface.arun".
  std::vector<std::string> out;
  for (const auto& [name, owner] : members)
    if (name.rfind('_', 0) != 0 && is_operation(owner.second)) out.push_back(owner.first->name + "." + name);
  return out;
}

// Keep these tables in step with the agent headers: a public operation missing here is not
// traced.
const ClassInfo& agent_interface_class() {
  // The null base marks the root of every chain and is what ends the walk in get_all_methods.
  static const ClassInfo info{"AgentInterface",
                              nullptr,
                              {{"name", K::Attribute},
                               {"instruction", K::Attribute},
                               {"description", K::Attribute},
                               {"mcp_config", K::Attribute},
                               {"run", K::Method},
                               {"arun", K::AsyncMethod},
                               {"arun_stream", K::AsyncGenerator},
                               {"add_mcp_server", K::Method},
                               {"register_a2a_agents", K::Method}}};
  return info;
}

const ClassInfo& base_agent_class() {
  // mcp_config is listed again because the kind changes from attribute to property; neither kind
  // is traced. run, arun, arun_stream and register_a2a_agents are not redefined here, so for this
  // class they are reported under AgentInterface. With the ten public operations of its own that
  // makes fourteen names.
  static const ClassInfo info{"BaseAgent",
                              &agent_interface_class(),
                              {{"get_name_preprocessor", K::Method},
                               {"model_provider", K::Property},
                               {"_detect_provider_from_model", K::StaticMethod},
                               {"_detect_provider_from_string", K::StaticMethod},
                               {"_detect_provider_from_class", K::StaticMethod},
                               {"_process_config", K::StaticMethod},
                               {"_extract_credentials_from_config", K::StaticMethod},
                               {"_auto_detect_credential_type", K::StaticMethod},
                               {"mcp_config", K::Property},
                               {"_get_credentials", K::StaticMethod},
                               {"_extract_retry_config", K::StaticMethod},
                               {"_update_config_with_tools", K::StaticMethod},
                               {"_finalize_lm_invoker_config", K::StaticMethod},
                               {"_setup_lm_invoker_param", K::StaticMethod},
                               {"_process_model_parameter", K::StaticMethod},
                               {"to_a2a", K::Method},
                               {"discover_agents", K::ClassMethod},
                               {"send_to_agent", K::Method},
                               {"asend_to_agent", K::AsyncMethod},
                               {"astream_to_agent", K::AsyncGenerator},
                               {"format_agent_description", K::ClassMethod},
                               {"add_mcp_server", K::Method},
                               {"arun_a2a_stream", K::AsyncGenerator},
                               {"cleanup", K::AsyncMethod},
                               {"_initialize_mcp_client", K::Method},
                               {"_set_mcp_client_safely", K::Method},
                               {"_ensure_mcp_tools_initialized", K::AsyncMethod},
                               {"_handle_mcp_client_initialization", K::AsyncMethod},
                               {"_perform_mcp_tool_registration", K::AsyncMethod},
                               {"_register_mcp_tools", K::AsyncMethod},
                               {"model", K::Attribute},
                               {"tools", K::Attribute},
                               {"tool_configs", K::Attribute},
                               {"mcp_client", K::Attribute},
                               {"name_preprocessor", K::Attribute}}};
  return info;
}

const ClassInfo& base_langgraph_agent_class() {
  // Redefines the four operations that BaseAgent leaves to AgentInterface, so no "AgentInterface."
  // name remains for this class or those below it. arun_a2a_stream and cleanup likewise replace
  // BaseAgent's, while to_a2a and the other operations not repeated here keep the "BaseAgent."
  // prefix.
  static const ClassInfo info{"BaseLangGraphAgent",
                              &base_agent_class(),
                              {{"set_operation_mode", K::StaticMethod},
                               {"register_a2a_agents", K::Method},
                               {"register_delegation_agents", K::Method},
                               {"update_regular_tools", K::Method},
                               {"define_graph", K::Method},
                               {"run", K::Method},
                               {"arun", K::AsyncMethod},
                               {"arun_stream", K::AsyncGenerator},
                               {"arun_a2a_stream", K::AsyncGenerator},
                               {"cleanup", K::AsyncMethod},
                               {"_prepare_graph_input", K::Method},
                               {"_format_graph_output", K::Method},
                               {"_arun", K::AsyncMethod},
                               {"_arun_stream", K::AsyncGenerator},
                               {"_create_tool_streaming_event", K::Method},
                               {"thread_id_key", K::Attribute},
                               {"event_emitter", K::Attribute},
                               {"checkpointer", K::Attribute},
                               {"memory", K::Attribute},
                               {"resolved_tools", K::Attribute}}};
  return info;
}

const ClassInfo& langgraph_react_agent_class() {
  // define_graph is the one entry here that reaches the result, and it displaces
  // "BaseLangGraphAgent.define_graph"; the others begin with an underscore.
  static const ClassInfo info{"LangGraphReactAgent",
                              &base_langgraph_agent_class(),
                              {{"define_graph", K::Method},
                               {"_create_agent_node", K::Method},
                               {"_create_tool_node_logic", K::Method},
                               {"_create_should_continue_logic", K::Method},
                               {"_prepare_graph_input", K::Method},
                               {"_format_graph_output", K::Method},
                               {"_execute_tool_calls", K::AsyncMethod},
                               {"_extract_references_from_tool", K::Method}}};
  return info;
}

const ClassInfo& langgraph_agent_class() {
  // An empty member list means that everything is inherited: no name ever starts with
  // "LangGraphAgent.", and the operations are listed under the bases that define them.
  static const ClassInfo info{"LangGraphAgent", &langgraph_react_agent_class(), {}};
  return info;
}

const ClassInfo& langchain_agent_class() {
  // Same base and same empty list as LangGraphAgent, so get_all_methods gives equal results for
  // the two.
  static const ClassInfo info{"LangChainAgent", &langgraph_react_agent_class(), {}};
  return info;
}

const ClassInfo& google_adk_agent_class() {
  // Derives from BaseAgent directly, so nothing from the LangGraph tables applies. Six operations
  // are its own and eight come from BaseAgent; model_name is a property and is left out.
  static const ClassInfo info{"GoogleADKAgent",
                              &base_agent_class(),
                              {{"run", K::Method},
                               {"arun", K::AsyncMethod},
                               {"arun_stream", K::AsyncGenerator},
                               {"arun_a2a_stream", K::AsyncGenerator},
                               {"register_a2a_agents", K::Method},
                               {"cleanup", K::AsyncMethod},
                               {"model_name", K::Property},
                               {"_process_tool", K::Method},
                               {"_setup_tools", K::Method},
                               {"_load_agent", K::Method},
                               {"_initialize_mcp_client", K::Method},
                               {"_register_mcp_tools", K::AsyncMethod},
                               {"_arun", K::AsyncMethod}}};
  return info;
}

}  // namespace tavren_agents::sentry
