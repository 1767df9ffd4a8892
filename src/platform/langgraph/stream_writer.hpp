// The stream writer of a running graph: nodes, and tasks that nodes start, put items into the
// run's "custom" stream through it. Items go out unchanged and in the order written.
//
// Threads: a writer may be called from any thread (work that a node hands to a worker thread,
// which gets the node's context, say): the items wait in the run's guarded queue.
#pragma once

#include <functional>
#include <memory>

#include "host/context.hpp"

#include "host/json.hpp"

namespace langgraph {

using StreamWriter = std::function<void(host::Json)>;

// The writer of the graph run that the calling code belongs to. Outside a run it raises
// host::RuntimeError; in a run that does not stream "custom" items it drops what it gets.
StreamWriter get_stream_writer();

namespace detail {
// The writer the runtime installs for the code of a run (null: none).
host::ContextToken set_stream_writer(std::shared_ptr<const StreamWriter> writer);
void reset_stream_writer(host::ContextToken& token);
}  // namespace detail

}  // namespace langgraph
