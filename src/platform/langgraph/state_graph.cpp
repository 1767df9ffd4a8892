#include "platform/langgraph/state_graph.hpp"

#include "host/errors.hpp"
#include "platform/langgraph/compiled_state_graph.hpp"

namespace langgraph {

StateGraph::StateGraph(StateSchema schema) : schema_(std::move(schema)) {}

StateGraph& StateGraph::add_node(std::string name, NodeFn fn) {
  if (name.empty() || name == START || name == END)
    throw host::ValueError("Node name '" + name + "' is reserved");
  for (const auto& [existing, f] : nodes_)
    if (existing == name) throw host::ValueError("Node '" + name + "' is added twice");
  if (!fn) throw host::ValueError("Node '" + name + "' needs a function");
  nodes_.emplace_back(std::move(name), std::move(fn));
  return *this;
}

StateGraph& StateGraph::add_edge(std::string from, std::string to) {
  if (from == END) throw host::ValueError("END cannot be a start node");
  if (to == START) throw host::ValueError("START cannot be an end node");
  edges_.emplace_back(std::move(from), std::move(to));
  return *this;
}

StateGraph& StateGraph::add_conditional_edges(std::string source, RouteFn route, std::optional<PathMap> path_map) {
  if (!route) throw host::ValueError("A conditional edge needs a routing function");
  branches_.push_back(Branch{std::move(source), std::move(route), std::move(path_map)});
  return *this;
}

StateGraph& StateGraph::set_entry_point(std::string node) { return add_edge(std::string(START), std::move(node)); }

StateGraph& StateGraph::set_finish_point(std::string node) { return add_edge(std::move(node), std::string(END)); }

std::shared_ptr<CompiledStateGraph> StateGraph::compile(std::shared_ptr<BaseCheckpointSaver> checkpointer,
                                                        std::string name) const {
  return std::make_shared<CompiledStateGraph>(*this, std::move(checkpointer), std::move(name));
}

}  // namespace langgraph
