// A compiled state graph and its runs.
//
// A run applies its input to the state (the thread's checkpoint first, when the graph has a
// checkpointer and the configuration's "configurable" names a "thread_id"; in the namespace that
// its "checkpoint_ns" names, the graph's own "" by default), then runs in
// super-steps: every node due runs, concurrently with the others of its step; their updates are
// merged in node order; edges and routing functions (which see the merged state) choose the next
// nodes; the run ends when none is due. A run may take at most "recursion_limit" steps (from the
// configuration's data, 25 by default); one more raises GraphRecursionError. A step that fails or
// is cut ends the run without its updates, except those its nodes hand over in a NodeCutShort:
// they are applied and checkpointed first.
//
// Streams: astream yields (mode, data) parts in the order they occur: "values" with the whole
// state (JSON channels) after the input and after every step (a copy, except the last one, which
// the run hands over), "custom" with every item written through get_stream_writer() by a node or
// a task it started, as it is written. astream_events
// (version "v2") yields the run events of the graph, its nodes, and the models and tools that run
// inside them.
//
// Threads: a compiled graph is fixed at construction, so one graph serves runs on several threads
// at once; each run keeps its own state, and its node tasks run on the loop of the run. The
// checkpointer is shared by those runs (InMemorySaver is guarded).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/generator.hpp"
#include "platform/langgraph/state_graph.hpp"

namespace langgraph {

struct StreamPart {
  std::string mode;  // "values" or "custom"
  host::Json data;
  // Set instead of `data` on a "values" part of a stream that borrows its states (see
  // StreamOptions): the run's own state, valid until the stream's next next() or close().
  const host::JsonObject* borrowed = nullptr;

  // The state of a "values" part, borrowed or carried.
  const host::JsonObject& state() const { return borrowed ? *borrowed : data.as_object(); }
};

struct StreamOptions {
  // "values" parts point at the run's state instead of carrying a copy of it, for a consumer that
  // reads each state before it asks for the next part. The last state of a run that ends
  // normally is always carried (the run no longer needs it), so the consumer can keep it.
  bool borrow_values = false;
};

class CompiledStateGraph : public std::enable_shared_from_this<CompiledStateGraph> {
 public:
  // Made by StateGraph::compile.
  CompiledStateGraph(const StateGraph& graph, std::shared_ptr<BaseCheckpointSaver> checkpointer, std::string name);

  // Runs to the end; the final state (without managed values).
  host::Task<State> ainvoke(State input, RunnableConfig config = {});
  State invoke(State input, RunnableConfig config = {});
  // Lazy: the run starts at the first next(); closing the stream stops the run, and the close
  // returns once the nodes of the step under way have ended.
  host::AsyncGenerator<StreamPart> astream(State input, RunnableConfig config = {},
                                           std::vector<std::string> stream_mode = {"values"},
                                           StreamOptions options = {});
  host::AsyncGenerator<host::JsonObject> astream_events(State input, RunnableConfig config = {},
                                                        std::string_view version = "v2");

  // The checkpointed values of the configuration's thread (in its namespace), if any.
  host::Task<std::optional<host::JsonObject>> aget_state(const RunnableConfig& config) const;

  const std::string& name() const noexcept { return name_; }
  const StateSchema& schema() const noexcept { return schema_; }
  const std::shared_ptr<BaseCheckpointSaver>& checkpointer() const noexcept { return checkpointer_; }
  std::vector<std::string> node_names() const;

 private:
  friend class GraphRun;
  struct Node {
    std::string name;
    NodeFn fn;
    std::vector<int> edges;  // target node indexes; END is not stored
    std::vector<std::size_t> branches;
  };
  struct Branch {
    RouteFn route;
    std::optional<PathMap> path_map;
    std::string source;
  };
  int index_of(std::string_view node) const noexcept;  // -1 for unknown

  StateSchema schema_;
  std::vector<Node> nodes_;
  std::vector<Branch> branches_;
  std::vector<int> entry_;
  std::vector<std::size_t> entry_branches_;
  std::shared_ptr<BaseCheckpointSaver> checkpointer_;
  std::string name_;
};

using CompiledGraphPtr = std::shared_ptr<CompiledStateGraph>;

}  // namespace langgraph
