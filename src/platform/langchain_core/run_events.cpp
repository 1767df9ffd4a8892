/*
 * Builds run event records and keeps the current sink in a context variable. Reporters look the
 * sink up and call emit(), which adds the sink's parent ids to the record and passes it to push().
 * The token from installing a sink is what resetting it needs.
 */
#include "platform/langchain_core/run_events.hpp"

#include "host/codec.hpp"

namespace langchain_core {

namespace {

host::ContextVar<RunEventSinkPtr>& sink_var() {
  // Built on first use and shared by the lookup, set and reset below, which must all act on the
  // same variable.
  static host::ContextVar<RunEventSinkPtr> var{"langchain_core.run_event_sink"};
  return var;
}

}  // namespace

host::JsonObject make_run_event(std::string_view event, std::string_view name, std::string_view run_id,
                                host::JsonObject data, const std::vector<std::string>& parent_ids) {
  host::JsonObject out;
  out.emplace("event", event);
  out.emplace("name", name);
  out.emplace("run_id", run_id);
  host::JsonArray parents;
  for (const auto& p : parent_ids) parents.emplace_back(p);
  out.emplace("parent_ids", std::move(parents));
  out.emplace("tags", host::JsonArray());
  out.emplace("metadata", host::JsonObject());
  out.emplace("data", std::move(data));
  return out;
}

void RunEventSink::emit(std::string_view event, std::string_view name, std::string_view run_id,
                        host::JsonObject data) {
  push(make_run_event(event, name, run_id, std::move(data), parent_ids_));
}

RunEventSink* current_run_event_sink() noexcept {
  // A variable never set and one set to a null sink both give nullptr. The pointer returned does
  // not own the sink.
  const RunEventSinkPtr* p = sink_var().get_if();
  return p ? p->get() : nullptr;
}

host::ContextToken set_run_event_sink(RunEventSinkPtr sink) { return sink_var().set(std::move(sink)); }

void reset_run_event_sink(host::ContextToken& token) { sink_var().reset(token); }

std::string new_run_id() { return host::uuid4(); }

}  // namespace langchain_core
