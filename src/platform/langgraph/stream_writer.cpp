#include "platform/langgraph/stream_writer.hpp"

#include "host/errors.hpp"

namespace langgraph {

namespace {

host::ContextVar<std::shared_ptr<const StreamWriter>>& writer_var() {
  static host::ContextVar<std::shared_ptr<const StreamWriter>> var{"langgraph.stream_writer"};
  return var;
}

}  // namespace

StreamWriter get_stream_writer() {
  const auto* writer = writer_var().get_if();
  if (!writer || !*writer) throw host::RuntimeError("get_stream_writer() called outside of a running graph");
  return **writer;
}

namespace detail {

host::ContextToken set_stream_writer(std::shared_ptr<const StreamWriter> writer) {
  return writer_var().set(std::move(writer));
}

void reset_stream_writer(host::ContextToken& token) { writer_var().reset(token); }

}  // namespace detail

}  // namespace langgraph
