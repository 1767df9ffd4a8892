#include "platform/langgraph/compiled_state_graph.hpp"

#include <algorithm>
#include <exception>

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "platform/langchain_core/run_events.hpp"
#include "platform/langgraph/stream_writer.hpp"
#include "platform/tavren_core/async_queue.hpp"

namespace langgraph {

using host::Json;
using host::JsonObject;
using langchain_core::RunEventSink;

// ---------------------------------------------------------------------------------------------
// Compilation.

CompiledStateGraph::CompiledStateGraph(const StateGraph& graph, std::shared_ptr<BaseCheckpointSaver> checkpointer,
                                       std::string name)
    : schema_(graph.schema_), checkpointer_(std::move(checkpointer)), name_(std::move(name)) {
  nodes_.reserve(graph.nodes_.size());
  for (const auto& [node_name, fn] : graph.nodes_) nodes_.push_back(Node{node_name, fn, {}, {}});

  auto target = [&](const std::string& source, const std::string& to) {
    if (to == END) return -1;
    int t = index_of(to);
    if (t < 0) throw host::ValueError("Found edge ending at unknown node '" + to + "' (from '" + source + "')");
    return t;
  };
  for (const auto& [from, to] : graph.edges_) {
    if (from == START) {
      int t = target(from, to);
      if (t < 0) throw host::ValueError("An edge from START must lead to a node, not to END");
      if (std::find(entry_.begin(), entry_.end(), t) == entry_.end()) entry_.push_back(t);
      continue;
    }
    int f = index_of(from);
    if (f < 0) throw host::ValueError("Found edge starting at unknown node '" + from + "'");
    int t = target(from, to);
    auto& edges = nodes_[static_cast<std::size_t>(f)].edges;
    if (t >= 0 && std::find(edges.begin(), edges.end(), t) == edges.end()) edges.push_back(t);
  }
  for (const auto& b : graph.branches_) {
    if (b.path_map) {
      for (const auto& [key, dest] : *b.path_map)
        if (dest != END && index_of(dest) < 0)
          throw host::ValueError("At '" + b.source + "' node, the path map sends '" + key + "' to unknown node '" +
                                 dest + "'");
    }
    branches_.push_back(Branch{b.route, b.path_map, b.source});
    std::size_t bi = branches_.size() - 1;
    if (b.source == START) {
      entry_branches_.push_back(bi);
    } else {
      int s = index_of(b.source);
      if (s < 0) throw host::ValueError("Found conditional edge starting at unknown node '" + b.source + "'");
      nodes_[static_cast<std::size_t>(s)].branches.push_back(bi);
    }
  }
  if (entry_.empty() && entry_branches_.empty())
    throw host::ValueError("The graph has no entry point: add an edge from START to a node");
}

int CompiledStateGraph::index_of(std::string_view node) const noexcept {
  for (std::size_t i = 0; i < nodes_.size(); ++i)
    if (nodes_[i].name == node) return static_cast<int>(i);
  return -1;
}

std::vector<std::string> CompiledStateGraph::node_names() const {
  std::vector<std::string> out;
  for (const auto& n : nodes_) out.push_back(n.name);
  return out;
}

// ---------------------------------------------------------------------------------------------
// One run.

namespace {

// The checkpoint namespace a run configuration names; "" (the graph's own) when it names none.
std::string checkpoint_ns_of(const RunnableConfig& config) {
  return config.configurable_text(CONFIG_KEY_CHECKPOINT_NS).value_or(std::string());
}

}  // namespace

class GraphRun {
 public:
  GraphRun(std::shared_ptr<const CompiledStateGraph> graph, RunnableConfig config)
      : g_(std::move(graph)), config_(std::move(config)) {
    limit_ = DEFAULT_RECURSION_LIMIT;
    if (const Json* limit = config_.data.if_contains("recursion_limit"); limit && !limit->is_null()) {
      bool ok = limit->is_int64() || limit->is_uint64();
      if (ok) ok = limit->to_number<std::int64_t>() >= 1;
      if (!ok) throw host::ValueError("recursion_limit must be a positive integer");
      limit_ = static_cast<int>(std::min<std::int64_t>(limit->to_number<std::int64_t>(), 1 << 30));
    }
  }

  host::Task<> start(State input) {
    if (g_->checkpointer_) {
      thread_id_ = config_.thread_id();
      if (!thread_id_)
        throw host::ValueError("A graph with a checkpointer needs a 'thread_id' under 'configurable'");
      checkpoint_ns_ = checkpoint_ns_of(config_);
      if (auto cp = co_await g_->checkpointer_->aget(*thread_id_, checkpoint_ns_)) state_.values = std::move(cp->values);
    }
    StateUpdate as_update;
    static_cast<State&>(as_update) = std::move(input);
    apply(as_update, nullptr);
    std::vector<char> due(g_->nodes_.size(), 0);
    for (int t : g_->entry_) due[static_cast<std::size_t>(t)] = 1;
    for (std::size_t b : g_->entry_branches_) route(g_->branches_[b], due);
    set_next(due);
    clear_managed();
    co_await save();
  }

  bool finished() const noexcept { return next_.empty(); }

  void begin_step() {
    ++step_;
    if (step_ > limit_)
      throw GraphRecursionError("Recursion limit of " + std::to_string(limit_) +
                                " reached: the run needs more steps than its recursion_limit allows");
    int remaining = limit_ - step_ + 1;
    for (const auto& c : g_->schema_.channels()) {
      if (c.kind != ChannelKind::managed) continue;
      if (c.managed == ManagedValue::is_last_step)
        state_.values[c.key] = (remaining == 1);
      else
        state_.values[c.key] = remaining;
    }
    running_ = next_;
  }

  host::Task<std::vector<StateUpdate>> execute() {
    std::vector<StateUpdate> updates;
    std::exception_ptr failure;
    try {
      if (running_.size() == 1) {
        updates.push_back(co_await run_node(running_.front()));
      } else {
        std::vector<host::Task<StateUpdate>> tasks;
        tasks.reserve(running_.size());
        for (int idx : running_) tasks.push_back(run_node(idx));
        updates = co_await host::gather(std::move(tasks));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) co_return updates;
    if (!cut_updates_.empty()) {
      // What the cut nodes finished is kept: the step ends here, with their updates only.
      for (auto& update : cut_updates_) apply(update, nullptr);
      cut_updates_.clear();
      clear_managed();
      co_await save();
    }
    std::rethrow_exception(failure);
  }

  host::Task<> end_step(std::vector<StateUpdate> updates) {
    std::vector<char> written(g_->schema_.channels().size(), 0);
    for (auto& u : updates) apply(u, &written);
    std::vector<char> due(g_->nodes_.size(), 0);
    for (std::size_t i = 0; i < running_.size(); ++i) {
      const auto& node = g_->nodes_[static_cast<std::size_t>(running_[i])];
      for (int t : node.edges) due[static_cast<std::size_t>(t)] = 1;
      for (std::size_t b : node.branches) route(g_->branches_[b], due);
      if (i < updates.size() && updates[i].goto_) {
        const std::string& dest = *updates[i].goto_;
        if (dest != END) {
          int t = g_->index_of(dest);
          if (t < 0) throw host::ValueError("Node '" + node.name + "' sent the run to unknown node '" + dest + "'");
          due[static_cast<std::size_t>(t)] = 1;
        }
      }
    }
    set_next(due);
    clear_managed();
    co_await save();
  }

  const State& state() const noexcept { return state_; }
  State take_state() { return std::move(state_); }
  JsonObject take_values() { return std::move(state_.values); }
  const RunnableConfig& config() const noexcept { return config_; }
  const std::string& graph_name() const noexcept { return g_->name_; }

 private:
  host::Task<StateUpdate> run_node(int idx) {
    std::exception_ptr cause;
    try {
      co_return co_await run_node_fn(idx);
    } catch (NodeCutShort& cut) {
      // Kept until every node of the step has ended: the state they read must not change under
      // them.
      cut_updates_.push_back(std::move(cut.update));
      cause = cut.cause;
      if (!cause) cause = std::make_exception_ptr(host::RuntimeError("A node was cut short without a cause"));
    }
    std::rethrow_exception(cause);
  }

  host::Task<StateUpdate> run_node_fn(int idx) {
    const auto& node = g_->nodes_[static_cast<std::size_t>(idx)];
    RunEventSink* sink = langchain_core::current_run_event_sink();
    if (!sink) co_return co_await node.fn(state_, config_);
    std::string run_id = langchain_core::new_run_id();
    sink->emit("on_chain_start", node.name, run_id, JsonObject{{"input", state_.values}});
    StateUpdate update = co_await node.fn(state_, config_);
    sink->emit("on_chain_end", node.name, run_id, JsonObject{{"output", update.values}});
    co_return update;
  }

  void apply(StateUpdate& update, std::vector<char>* written) {
    const auto& channels = g_->schema_.channels();
    for (auto& [key, value] : update.values) {
      const Channel* c = g_->schema_.find(key);
      if (!c || c->kind == ChannelKind::managed) continue;  // undeclared keys are not state
      if (c->kind == ChannelKind::object) {
        if (value.is_null())
          state_.objects.set_any(key, std::any());
        else
          state_.objects.set_any(key, std::any(value));
        continue;
      }
      if (c->kind == ChannelKind::last_value) {
        if (written) {
          char& seen = (*written)[static_cast<std::size_t>(c - channels.data())];
          if (seen)
            throw InvalidUpdateError("Channel '" + c->key +
                                     "' got two values in one step; a channel that several nodes write at "
                                     "once needs a reducer");
          seen = 1;
        }
        state_.values[key] = std::move(value);
      } else {
        (*c->reducer)(state_.values[key], std::move(value));
      }
    }
    for (const std::string& key : update.objects.keys()) {
      const Channel* c = g_->schema_.find(key);
      if (c && c->kind == ChannelKind::object) state_.objects.set_any(key, *update.objects.find(key));
    }
  }

  void route(const CompiledStateGraph::Branch& branch, std::vector<char>& due) {
    std::string key = branch.route(state_);
    std::string dest = key;
    if (branch.path_map) {
      auto it = branch.path_map->find(key);
      if (it == branch.path_map->end())
        throw host::ValueError("Branch from '" + branch.source + "' returned '" + key +
                               "', which its path map does not name");
      dest = it->second;
    }
    if (dest == END) return;
    int t = g_->index_of(dest);
    if (t < 0) throw host::ValueError("Branch from '" + branch.source + "' returned unknown node '" + dest + "'");
    due[static_cast<std::size_t>(t)] = 1;
  }

  void set_next(const std::vector<char>& due) {
    next_.clear();
    for (std::size_t i = 0; i < due.size(); ++i)
      if (due[i]) next_.push_back(static_cast<int>(i));
  }

  void clear_managed() {
    for (const auto& c : g_->schema_.channels())
      if (c.kind == ChannelKind::managed) state_.values.erase(c.key);
  }

  host::Task<> save() {
    if (!g_->checkpointer_ || !thread_id_) co_return;
    // Built before the co_await: GCC 12 destroys braced temporaries of a co_await expression early.
    Checkpoint checkpoint{host::uuid4(), state_.values, step_};
    co_await g_->checkpointer_->aput(*thread_id_, checkpoint_ns_, std::move(checkpoint));
  }

  std::shared_ptr<const CompiledStateGraph> g_;
  RunnableConfig config_;
  State state_;
  std::vector<int> next_;
  std::vector<int> running_;
  // The updates of the step's nodes that a cut stopped part-way (NodeCutShort), in the order
  // they stopped.
  std::vector<StateUpdate> cut_updates_;
  int step_ = 0;
  int limit_ = DEFAULT_RECURSION_LIMIT;
  std::optional<std::string> thread_id_;
  std::string checkpoint_ns_;
};

namespace {

const std::shared_ptr<const StreamWriter>& dropping_writer() {
  static const auto writer = std::make_shared<const StreamWriter>([](Json) {});
  return writer;
}

// Installs the writer and event sink of a run for code that runs in the caller's own task.
class RunScope {
 public:
  RunScope(std::shared_ptr<const StreamWriter> writer, langchain_core::RunEventSinkPtr sink)
      : writer_token_(detail::set_stream_writer(std::move(writer))),
        sink_token_(langchain_core::set_run_event_sink(std::move(sink))) {}
  ~RunScope() {
    try {
      langchain_core::reset_run_event_sink(sink_token_);
      detail::reset_stream_writer(writer_token_);
    } catch (...) {
      // The frame is being torn down outside its task: the context goes with it anyway.
    }
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  host::ContextToken writer_token_;
  host::ContextToken sink_token_;
};

enum class ItemKind { values, custom, event };
struct StreamItem {
  ItemKind kind;
  Json data;
  const JsonObject* borrowed = nullptr;  // a values item that points at the run's state
};
using ItemQueue = tavren_core::AsyncQueue<StreamItem>;

class QueueSink final : public RunEventSink {
 public:
  QueueSink(std::shared_ptr<ItemQueue> queue, std::vector<std::string> parents)
      : RunEventSink(std::move(parents)), queue_(std::move(queue)) {}

 protected:
  void push(JsonObject event) override { queue_->push(StreamItem{ItemKind::event, Json(std::move(event))}); }

 private:
  std::shared_ptr<ItemQueue> queue_;
};

struct StreamFlags {
  bool values = false;
  bool custom = false;
  bool events = false;
  bool borrow_values = false;
};

// The nodes of one step, in a task of their own so that the stream can pass on what they write
// while they run. The outcome goes through the queue: its close carries the error, if any.
// The step's updates go to `updates`, not into the task's result: a result is copied for each
// reader, and the updates carry the step's new messages (a long answer, say).
host::Task<> run_step_task(std::shared_ptr<GraphRun> run, std::shared_ptr<ItemQueue> queue, StreamFlags flags,
                           std::string graph_run_id, std::shared_ptr<std::vector<StateUpdate>> updates) {
  std::shared_ptr<const StreamWriter> writer = dropping_writer();
  if (flags.custom)
    writer = std::make_shared<const StreamWriter>(
        [queue](Json item) { queue->push(StreamItem{ItemKind::custom, std::move(item)}); });
  // This task's context is its own: nothing to restore afterwards.
  (void)detail::set_stream_writer(std::move(writer));
  (void)langchain_core::set_run_event_sink(
      flags.events ? std::make_shared<QueueSink>(queue, std::vector<std::string>{graph_run_id}) : nullptr);
  std::exception_ptr error;
  try {
    *updates = co_await run->execute();
  } catch (...) {
    error = std::current_exception();
  }
  queue->close(error);
}

StreamItem graph_event(std::string_view event, const CompiledStateGraph& graph, const std::string& run_id,
                       std::string_view key, const JsonObject& values) {
  JsonObject data;
  data.emplace(key, values);
  return StreamItem{ItemKind::event, Json(langchain_core::make_run_event(event, graph.name(), run_id, std::move(data)))};
}

// The state after the input or a step. Copying it is the stream's largest cost per step (the
// conversation grows with every step), so a finished run hands its state over, and a stream that
// borrows lends it: the run is suspended until the consumer asks for the next part.
StreamItem values_item(GraphRun& run, const StreamFlags& flags) {
  if (run.finished() && !flags.events) return StreamItem{ItemKind::values, Json(run.take_values())};
  if (flags.borrow_values) return StreamItem{ItemKind::values, Json(), &run.state().values};
  return StreamItem{ItemKind::values, Json(run.state().values)};
}

template <class T, class Convert>
struct StreamRequest {
  std::shared_ptr<const CompiledStateGraph> graph;
  State input;
  RunnableConfig config;
  StreamFlags flags;
  Convert convert;
};

template <class T, class Convert>
host::Task<> stream_body(std::shared_ptr<StreamRequest<T, Convert>> request, host::Yield<T> yield) {
  const StreamFlags flags = request->flags;
  Convert& convert = request->convert;
  const auto& graph = request->graph;
  auto run = std::make_shared<GraphRun>(graph, std::move(request->config));
  std::string graph_run_id;
  if (flags.events) {
    graph_run_id = langchain_core::new_run_id();
    // Built before the co_await: GCC 12 mishandles braced temporaries inside co_await expressions.
    StreamItem start = graph_event("on_chain_start", *graph, graph_run_id, "input", request->input.values);
    co_await yield(convert(std::move(start)));
  }
  co_await run->start(std::move(request->input));
  if (flags.values) co_await yield(convert(values_item(*run, flags)));
  while (!run->finished()) {
    run->begin_step();
    auto queue = std::make_shared<ItemQueue>();
    auto updates = std::make_shared<std::vector<StateUpdate>>();
    auto step = host::create_task(run_step_task(run, queue, flags, graph_run_id, updates));
    std::exception_ptr failure;
    try {
      while (auto item = co_await queue->pop()) co_await yield(convert(std::move(*item)));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // The consumer closed or dropped the stream, or cancelled its read. The step's nodes may
      // still be running code of whoever built the graph (an agent's tools node, on the agent):
      // the stream ends only once the step has, so that its caller may let go of that owner.
      step.cancel();
      try {
        co_await step.result();
      } catch (...) {
        // Cancelled above, or failed: the reason the stream ends is `failure`.
      }
      std::rethrow_exception(failure);
    }
    co_await step.result();
    co_await run->end_step(std::move(*updates));
    if (flags.values) co_await yield(convert(values_item(*run, flags)));
  }
  if (flags.events) {
    StreamItem end = graph_event("on_chain_end", *graph, graph_run_id, "output", run->state().values);
    co_await yield(convert(std::move(end)));
  }
}

template <class T, class Convert>
host::AsyncGenerator<T> stream_run(std::shared_ptr<const CompiledStateGraph> graph, State input,
                                   RunnableConfig config, StreamFlags flags, Convert convert) {
  auto request = std::make_shared<StreamRequest<T, Convert>>(
      StreamRequest<T, Convert>{std::move(graph), std::move(input), std::move(config), flags, std::move(convert)});
  return host::make_generator<T>([request](host::Yield<T> yield) { return stream_body<T, Convert>(request, yield); });
}

}  // namespace

host::Task<State> CompiledStateGraph::ainvoke(State input, RunnableConfig config) {
  auto self = shared_from_this();
  GraphRun run(self, std::move(config));
  RunScope scope(dropping_writer(), nullptr);
  co_await run.start(std::move(input));
  while (!run.finished()) {
    run.begin_step();
    std::vector<StateUpdate> updates = co_await run.execute();
    co_await run.end_step(std::move(updates));
  }
  co_return run.take_state();
}

State CompiledStateGraph::invoke(State input, RunnableConfig config) {
  return host::run_blocking(ainvoke(std::move(input), std::move(config)));
}

host::AsyncGenerator<StreamPart> CompiledStateGraph::astream(State input, RunnableConfig config,
                                                             std::vector<std::string> stream_mode,
                                                             StreamOptions options) {
  StreamFlags flags;
  flags.borrow_values = options.borrow_values;
  for (const auto& mode : stream_mode) {
    if (mode == "values")
      flags.values = true;
    else if (mode == "custom")
      flags.custom = true;
    else
      throw host::ValueError("Unsupported stream mode: '" + mode + "'");
  }
  return stream_run<StreamPart>(shared_from_this(), std::move(input), std::move(config), flags, [](StreamItem item) {
    return StreamPart{std::string(item.kind == ItemKind::values ? "values" : "custom"), std::move(item.data),
                      item.borrowed};
  });
}

host::AsyncGenerator<JsonObject> CompiledStateGraph::astream_events(State input, RunnableConfig config,
                                                                    std::string_view version) {
  if (version != "v2") throw host::ValueError("Only version \"v2\" of the event stream is supported");
  StreamFlags flags;
  flags.events = true;
  return stream_run<JsonObject>(shared_from_this(), std::move(input), std::move(config), flags,
                                [](StreamItem item) { return std::move(item.data.get_object()); });
}

host::Task<std::optional<JsonObject>> CompiledStateGraph::aget_state(const RunnableConfig& config) const {
  if (!checkpointer_) co_return std::nullopt;
  auto thread = config.thread_id();
  if (!thread) co_return std::nullopt;
  auto cp = co_await checkpointer_->aget(*thread, checkpoint_ns_of(config));
  if (!cp) co_return std::nullopt;
  co_return std::move(cp->values);
}

}  // namespace langgraph
