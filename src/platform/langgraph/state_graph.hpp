// Building a state graph: nodes, edges, conditional edges and the entry point, then compile().
//
//   StateGraph graph(schema);
//   graph.add_node("agent", agent_node).add_node("tools", tool_node)
//        .add_conditional_edges("agent", should_continue, {{"tools", "tools"}, {std::string(END), std::string(END)}})
//        .add_edge("tools", "agent")
//        .set_entry_point("agent");
//   auto app = graph.compile(std::make_shared<InMemorySaver>());
//
// Threads: a StateGraph is built on one thread; compile() gives a graph that does not change.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/task.hpp"
#include "platform/langchain_core/runnable_config.hpp"
#include "platform/langgraph/checkpoint.hpp"
#include "platform/langgraph/constants.hpp"
#include "platform/langgraph/state.hpp"
#include "platform/langgraph/state_schema.hpp"

namespace langgraph {

using langchain_core::RunnableConfig;

// A node: the current state and the run configuration in, the update out. Both arguments stay
// valid until the node's task has finished.
using NodeFn = std::function<host::Task<StateUpdate>(const State& state, const RunnableConfig& config)>;
// A routing function: the state (after the step's updates) in, the next node's key out.
using RouteFn = std::function<std::string(const State& state)>;
// Routing result -> node name or END.
using PathMap = std::map<std::string, std::string>;

class CompiledStateGraph;

class StateGraph {
 public:
  explicit StateGraph(StateSchema schema);

  StateGraph& add_node(std::string name, NodeFn fn);
  StateGraph& add_edge(std::string from, std::string to);
  // Without a path map the routing function returns a node name or END itself.
  StateGraph& add_conditional_edges(std::string source, RouteFn route, std::optional<PathMap> path_map = std::nullopt);
  StateGraph& set_entry_point(std::string node);
  StateGraph& set_finish_point(std::string node);

  // Checks the graph (known nodes, an entry point) and freezes it; host::ValueError on faults.
  std::shared_ptr<CompiledStateGraph> compile(std::shared_ptr<BaseCheckpointSaver> checkpointer = nullptr,
                                              std::string name = "LangGraph") const;

  const StateSchema& schema() const noexcept { return schema_; }

 private:
  friend class CompiledStateGraph;
  struct Branch {
    std::string source;
    RouteFn route;
    std::optional<PathMap> path_map;
  };
  StateSchema schema_;
  std::vector<std::pair<std::string, NodeFn>> nodes_;
  std::vector<std::pair<std::string, std::string>> edges_;
  std::vector<Branch> branches_;
};

}  // namespace langgraph
