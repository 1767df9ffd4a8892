// Test support for the executors: an executor over a scripted list of stream events, request
// contexts, and a compact text form of the task events a client receives.
#pragma once

#include <fmt/format.h>

#include <string>
#include <variant>
#include <vector>

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/generator.hpp"
#include "host/task.hpp"
#include "platform/a2a/events.hpp"
#include "platform/a2a/helpers.hpp"
#include "tavren_agents/a2a/server/base_executor.hpp"

namespace tavren_agents::a2a::server::testing {

inline types::A2AEvent event_of(std::string type, std::string content) {
  types::A2AEvent event;
  event["event_type"] = std::move(type);
  event["content"] = std::move(content);
  return event;
}

inline ::a2a::RequestContext request(std::string text, std::string task_id, std::string context_id,
                                     std::optional<host::JsonObject> metadata = std::nullopt) {
  ::a2a::RequestContext context;
  ::a2a::MessageSendParams params;
  params.message.role = ::a2a::Role::user;
  params.message.message_id = host::uuid4();
  params.message.parts.push_back(::a2a::TextPart{std::move(text), std::nullopt});
  params.metadata = std::move(metadata);
  context.params = std::move(params);
  context.task_id = std::move(task_id);
  context.context_id = std::move(context_id);
  return context;
}

// Everything the queue holds (it closes itself after a final event).
inline std::vector<::a2a::Event> drain(::a2a::EventQueue& queue) {
  std::vector<::a2a::Event> events;
  while (auto event = queue.try_dequeue()) events.push_back(std::move(*event));
  return events;
}

inline std::string message_text(const std::optional<::a2a::Message>& message) {
  if (!message) return {};
  std::string text;
  for (const auto& t : ::a2a::get_text_parts(message->parts)) text += t;
  return text;
}

// "status <state>[ FINAL| N <text>]" and "artifact <name> append=T|F|- last=T|F|- text=...|file=...".
inline std::vector<std::string> describe(const std::vector<::a2a::Event>& events) {
  auto flag = [](const std::optional<bool>& f) { return f ? (*f ? "T" : "F") : "-"; };
  std::vector<std::string> lines;
  for (const auto& event : events) {
    if (const auto* s = std::get_if<::a2a::TaskStatusUpdateEvent>(&event)) {
      std::string text = message_text(s->status.message);
      std::string line = fmt::format("status {}", ::a2a::to_string(s->status.state));
      if (s->final) line += " FINAL " + text;
      else if (!text.empty()) line += " N " + text;
      lines.push_back(line);
    } else if (const auto* a = std::get_if<::a2a::TaskArtifactUpdateEvent>(&event)) {
      std::string body;
      for (const auto& part : a->artifact.parts) {
        if (const auto* t = std::get_if<::a2a::TextPart>(&part)) body += "text=" + t->text;
        if (const auto* f = std::get_if<::a2a::FilePart>(&part))
          body += fmt::format("file={}:{}:{}", f->file.mime_type && *f->file.mime_type ? **f->file.mime_type : "",
                              f->file.name && *f->file.name ? **f->file.name : "", f->file.bytes.value_or(""));
      }
      lines.push_back(fmt::format("artifact {} append={} last={} {}", a->artifact.name.value_or(""), flag(a->append),
                                  flag(a->last_chunk), body));
    } else if (std::holds_alternative<::a2a::Message>(event)) {
      lines.push_back("message");
    } else {
      lines.push_back("task");
    }
  }
  return lines;
}

// What the stream does after its scripted events: end, or wait (30 s) until cancelled and then
// let the cancellation through, swallow it, take its time (0.5 s), fail with "boom", with a
// time-out of its own (a call it was making that timed out as it wound down) or with an int.
enum class Hang { none, propagate, swallow, slow, fail, time_out, throw_int };

struct SentStatus {
  ::a2a::TaskState state;
  bool final;
};

// An executor whose agent is a scripted list of stream events. Its observations are plain
// counters: serve it on one loop.
class ScriptedStreamExecutor : public BaseA2AExecutor {
 public:
  explicit ScriptedStreamExecutor(std::vector<types::A2AEvent> events) : events_(std::move(events)) {}

  bool raise_at_end = false;
  Hang hang = Hang::none;
  double pause_between_events = 0;
  // Observations.
  bool hanging = false;
  int streams_opened = 0;
  int active_streams = 0;
  int max_concurrent_streams = 0;
  std::string last_query;
  std::vector<SentStatus> statuses_sent;

  void set_cancel_wait(double seconds) { cancel_wait_seconds_ = seconds; }

  using BaseA2AExecutor::_update_status;

  host::Task<void> execute(::a2a::RequestContext& context, ::a2a::EventQueue& event_queue) override {
    InitialExecuteChecks checks = co_await _handle_initial_execute_checks(context, event_queue);
    if (!checks.updater || !checks.query) co_return;
    const std::string task_id = context.task_id.value_or("");
    const std::string context_id = context.context_id.value_or("");
    host::Task<void> run = process(*checks.query, *checks.updater, task_id, context_id, event_queue, checks.metadata);
    co_await _execute_agent_processing(std::move(run), *checks.updater, task_id, context_id);
  }

  host::Task<void> _update_status(::a2a::TaskUpdater& updater, ::a2a::TaskState state, ::a2a::Message message,
                                  std::optional<StatusUpdateParams> params) override {
    const bool final = params && params->final;
    const std::string task_id = params && params->task_id ? *params->task_id : message.task_id.value_or("");
    bool held_back = false;
    if (final) {
      // Count what really goes out: a second final of a run is held back by the base.
      const std::lock_guard maps_lock(_task_maps_mutex);
      auto run = _active_tasks.find(task_id);
      held_back = run != _active_tasks.end() && run->second->final_sent;
    }
    if (!held_back) statuses_sent.push_back({state, final});
    co_await BaseA2AExecutor::_update_status(updater, state, std::move(message), std::move(params));
  }

 private:
  host::AsyncGenerator<types::A2AEvent> stream() {
    return host::make_generator<types::A2AEvent>([this](host::Yield<types::A2AEvent> yield) -> host::Task<> {
      ++active_streams;
      max_concurrent_streams = std::max(max_concurrent_streams, active_streams);
      struct Leave {
        int& n;
        ~Leave() { --n; }
      } leave{active_streams};
      for (const auto& event : events_) {
        if (pause_between_events > 0) co_await host::sleep(pause_between_events);
        types::A2AEvent copy = event;
        co_await yield(std::move(copy));
      }
      if (raise_at_end) throw host::RuntimeError("boom");
      if (hang == Hang::none) co_return;
      hanging = true;
      try {
        co_await host::sleep(30);
      } catch (const host::CancelledError&) {
        if (hang == Hang::swallow) co_return;
        if (hang == Hang::fail) throw host::RuntimeError("boom");
        if (hang == Hang::time_out) throw host::TimeoutError("the search timed out");
        if (hang == Hang::throw_int) throw 42;
        if (hang == Hang::propagate) throw;
      }
      co_await host::sleep(0.5);
      throw host::CancelledError();
    });
  }

  host::Task<void> process(std::string query, ::a2a::TaskUpdater updater, std::string task_id, std::string context_id,
                           ::a2a::EventQueue event_queue, std::optional<host::JsonObject> metadata) {
    ++streams_opened;
    last_query = query;
    auto events = stream();
    while (auto event = co_await events.next()) {
      const bool done = co_await _handle_stream_event(*event, updater, task_id, context_id, event_queue, metadata);
      if (done) co_return;
    }
  }

  std::vector<types::A2AEvent> events_;
};

}  // namespace tavren_agents::a2a::server::testing
