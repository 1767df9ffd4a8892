// The plain stream of a graph agent (arun_stream): over an LM invoker, the run goes on as a task
// of its own while the stream passes on what the invoker emits, at most one piece ahead of the
// reader (and to its end when the reader stops early); over a chat model, the graph's event
// stream is read in a task of its own, at most one piece ahead of the reader and on to the run's
// end once the last piece is handed over, and its model chunks and tool outputs passed on (the
// run stops when the reader does).
//
// On either road, once another run waits for the thread's turn, the run no longer waits for its
// reader: it goes on to its end, keeping for the reader what it has not read yet, and lets the
// turn go, so that a reader that keeps the stream unread (and runs the thread again, or reads a
// second stream of it) holds up no one. The reader still gets every piece, in order.
#include <fmt/format.h>

#include <functional>
#include <memory>

#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "host/task.hpp"
#include "host/unicode.hpp"
#include "platform/tavren_core/async_queue.hpp"
#include "platform/tavren_core/event_emitter.hpp"
#include "platform/tavren_core/stream_event_handler.hpp"
#include "tavren_agents/agent/base_langgraph_agent.hpp"
#include "tavren_agents/agent/base_langgraph_agent_internal.hpp"
#include "tavren_agents/agent/thread_turns.hpp"
#include "tavren_agents/agent/traced_operation.hpp"

namespace tavren_agents::agent {

namespace {

host::Logger& base_langgraph_agent_plain_stream_logger() { return detail::base_langgraph_agent_logger(); }

host::Json error_record(std::string_view message) {
  host::JsonObject record;
  record["error"] = fmt::format("Streaming failed: {}", message);
  return record;
}

}  // namespace

host::AsyncGenerator<host::Json> BaseLangGraphAgent::arun_stream(std::string query, host::JsonObject kwargs) {
  std::shared_ptr<BaseAgent> keep_alive = weak_from_this().lock();
  return host::make_generator<host::Json>(
      [this, keep_alive = std::move(keep_alive), query = std::move(query),
       kwargs = std::move(kwargs)](host::Yield<host::Json> yield) mutable -> host::Task<> {
        auto span = detail::trace_function("BaseLangGraphAgent.arun_stream");
        const McpRunUse mcp_use = co_await _ensure_mcp_tools_for_run();
        RunKwargs run_kwargs(std::move(kwargs));
        // The road runs in this stream's own body rather than as a nested stream: one stream
        // level less between the caller and the graph run.
        if (lm_invoker)
          co_await _stream_with_lm_invoker_into(yield, std::move(query), std::move(run_kwargs));
        else
          co_await _stream_with_langgraph_into(yield, std::move(query), std::move(run_kwargs));
      });
}

host::AsyncGenerator<host::Json> BaseLangGraphAgent::_arun_stream(std::string query, RunKwargs kwargs) {
  if (lm_invoker) return _stream_with_lm_invoker(std::move(query), std::move(kwargs));
  return _stream_with_langgraph(std::move(query), std::move(kwargs));
}

host::AsyncGenerator<host::Json> BaseLangGraphAgent::_stream_with_lm_invoker(std::string query, RunKwargs kwargs) {
  std::shared_ptr<BaseAgent> keep_alive = weak_from_this().lock();
  return host::make_generator<host::Json>([this, keep_alive = std::move(keep_alive), query = std::move(query),
                                           kwargs = std::move(kwargs)](host::Yield<host::Json> yield) mutable
                                              -> host::Task<> {
    co_await _stream_with_lm_invoker_into(yield, std::move(query), std::move(kwargs));
  });
}

host::AsyncGenerator<host::Json> BaseLangGraphAgent::_stream_with_langgraph(std::string query, RunKwargs kwargs) {
  std::shared_ptr<BaseAgent> keep_alive = weak_from_this().lock();
  return host::make_generator<host::Json>([this, keep_alive = std::move(keep_alive), query = std::move(query),
                                           kwargs = std::move(kwargs)](host::Yield<host::Json> yield) mutable
                                              -> host::Task<> {
    co_await _stream_with_langgraph_into(yield, std::move(query), std::move(kwargs));
  });
}

host::Task<void> BaseLangGraphAgent::_run_and_cleanup(std::shared_ptr<BaseAgent> keep_alive, std::string query,
                                                      RunKwargs kwargs,
                                                      std::shared_ptr<tavren_core::EventEmitter> emitter) {
  (void)keep_alive;  // the agent outlives this task even when its stream is gone first
  std::exception_ptr failure;
  try {
    if (kwargs.data.contains("event_emitter") || kwargs.objects.contains("event_emitter"))
      throw host::TypeError("arun() got multiple values for keyword argument 'event_emitter'");
    kwargs.objects.set_shared("event_emitter", emitter);
    (void)co_await _arun_with_kwargs(std::move(query), std::move(kwargs));
  } catch (...) {
    // Whatever the run throws (a user's model may throw anything), the emitter closes before it
    // goes on: its reader would wait for ever otherwise.
    failure = std::current_exception();
  }
  co_await emitter->close();
  if (failure) std::rethrow_exception(failure);
}

host::Task<void> BaseLangGraphAgent::_stream_with_lm_invoker_into(host::Yield<host::Json> yield, std::string query,
                                                                  RunKwargs kwargs) {
  // One piece waits for the reader at the most: the invoker reads its answer no further ahead,
  // until another run waits for the thread.
  auto handler = std::make_shared<tavren_core::StreamEventHandler>(name + "_StreamHandler", 1);
  std::vector<std::shared_ptr<tavren_core::EventHandler>> handlers{handler};
  auto emitter = std::make_shared<tavren_core::EventEmitter>(std::move(handlers));
  kwargs.objects.set_shared(detail::kWhenTurnWaitedForKey,
                            std::make_shared<const std::function<void()>>([handler] { handler->lift_bound(); }));

  // A reader that stops early (closes or cancels the stream) leaves the run to finish: it still
  // saves its exchange, and its clean-up closes the emitter.
  host::Task<void> run = _run_and_cleanup(weak_from_this().lock(), std::move(query), std::move(kwargs), emitter);
  host::TaskHandle<void> run_task = host::create_task(std::move(run));

  std::exception_ptr failure;
  try {
    host::AsyncGenerator<std::string> texts = handler->stream();
    for (;;) {
      std::optional<std::string> text = co_await texts.next();
      if (!text) break;
      host::Json event = host::parse_json(*text);
      if (!event.is_object()) throw host::TypeError("stream event handler gave an event that is not an object");
      const host::Json* value = event.as_object().if_contains("value");
      if (!value || !host::truthy(*value)) continue;
      if (!value->is_string() && !value->is_object()) continue;
      host::Json chunk = *value;
      co_await yield(std::move(chunk));
    }
    co_await run_task.result();
  } catch (...) {
    failure = host::current_error_as_exception();
  }
  if (!failure) co_return;

  run_task.cancel();
  try {
    co_await emitter->close();
  } catch (...) {
    (void)host::current_error_message();  // lets a cancellation through
  }
  try {
    co_await run_task.result();
  } catch (...) {
    // The run was cancelled above, or failed with what `failure` reports.
  }
  const std::string message = host::describe(failure);
  base_langgraph_agent_plain_stream_logger().error("Agent '{}': Error during LM Invoker streaming: {}", name, message);
  host::Json record = error_record(message);
  co_await yield(std::move(record));
}

host::Task<void> BaseLangGraphAgent::_stream_with_langgraph_into(host::Yield<host::Json> yield, std::string query,
                                                                 RunKwargs kwargs) {
  std::optional<std::string> memory_user_id = detail::memory_user_id_of(kwargs.data);
  host::Json query_input(query);
  std::pair<host::Json, host::JsonArray> augmented =
      co_await _aaugment_query_with_memory(std::move(query_input), std::move(memory_user_id));
  ::langgraph::State graph_input = _prepare_graph_input(augmented.first, kwargs);
  langchain_core::RunnableConfig config = _create_graph_config(kwargs);
  const AgentGraphPtr graph = _run_graph(config);
  ThreadTurns::Turn turn = co_await _take_thread_turn(config, *graph);

  // The graph run goes on in a task of its own, which holds the thread's turn until the run has
  // ended: a reader that has the whole answer may keep the stream without reading on, and the
  // thread's next run must not wait for it. One piece at a time waits in `pieces` until it is
  // read, so the run reads no further ahead of its reader than that, until another run waits for
  // the thread; the queue ends with the run, with its error when it failed.
  auto pieces = std::make_shared<tavren_core::AsyncQueue<host::Json>>(1);
  ThreadTurns::when_waited_for(turn, [pieces] { pieces->lift_bound(); });
  host::TaskHandle<void> run = host::create_task(
      [](BaseLangGraphAgent* agent, AgentGraphPtr run_graph, ::langgraph::State input,
         langchain_core::RunnableConfig run_config, ThreadTurns::Turn held,
         std::shared_ptr<tavren_core::AsyncQueue<host::Json>> out) -> host::Task<void> {
        std::exception_ptr failure;
        try {
          host::AsyncGenerator<host::JsonObject> events =
              run_graph->graph->astream_events(std::move(input), std::move(run_config));
          while (std::optional<host::JsonObject> event = co_await events.next()) {
            std::optional<host::Json> piece = agent->_process_langgraph_event(*event);
            if (piece) co_await out->put(std::move(*piece));
          }
        } catch (...) {
          failure = host::current_error_as_exception();  // lets a cancellation through
        }
        held.reset();
        out->close(failure);
      }(this, graph, std::move(graph_input), std::move(config), std::move(turn), pieces));

  std::exception_ptr failure;
  bool closed = false;
  std::exception_ptr cancelled;
  try {
    while (std::optional<host::Json> piece = co_await pieces->pop()) co_await yield(std::move(*piece));
  } catch (const host::GeneratorExit&) {
    closed = true;
  } catch (const host::CancelledError&) {
    cancelled = std::current_exception();
  } catch (...) {
    failure = host::current_error_as_exception();
  }
  // The reader is gone: the run stops. Either way it has ended before the body lets go of the agent.
  if (closed || cancelled) run.cancel();
  try {
    co_await run.result();
  } catch (...) {
    // Cancelled above. A failure of the run came through the queue, so anything else is this
    // body's own cancellation, which goes on.
    if (!closed && !cancelled) throw;
  }
  if (cancelled) std::rethrow_exception(cancelled);
  if (closed || !failure) co_return;
  const std::string message = host::describe(failure);
  base_langgraph_agent_plain_stream_logger().error("Agent '{}': Error during graph streaming: {}", name, message);
  host::Json record = error_record(message);
  co_await yield(std::move(record));
}

std::optional<host::Json> BaseLangGraphAgent::_process_langgraph_event(const host::JsonObject& event) const {
  const host::Json* type = event.if_contains("event");
  const host::Json* data = event.if_contains("data");
  if (!type || !type->is_string() || !data || !host::truthy(*data) || !data->is_object()) return std::nullopt;
  const host::JsonObject& fields = data->as_object();
  if (type->as_string() == "on_chat_model_stream") {
    const host::Json* chunk = fields.if_contains("chunk");
    if (!chunk || !chunk->is_object()) return std::nullopt;
    const host::Json* content = chunk->as_object().if_contains("content");
    if (content && host::truthy(*content)) return *content;
    return std::nullopt;
  }
  if (type->as_string() == "on_tool_end") {
    const host::Json* output = fields.if_contains("output");
    if (!output || !host::truthy(*output)) return std::nullopt;
    host::JsonObject record;
    record["tool_output"] = output->is_string() ? *output : host::Json(host::py_str(*output));
    return host::Json(std::move(record));
  }
  return std::nullopt;
}

bool BaseLangGraphAgent::_should_yield_a2a_event(const A2AEvent& event_data) const {
  // Events are JSON, so a kind is held as its text: a status update written as text by a tool is
  // a status update here too, and a blank one is dropped like any other.
  const host::Json* type = event_data.if_contains("event_type");
  if (!type || !type->is_string()) return true;
  if (type->as_string() == types::to_string(A2AStreamEventType::STATUS_UPDATE)) {
    const host::Json* content = event_data.if_contains("content");
    if (!content || !content->is_string()) return false;
    return !host::strip(std::string_view(content->as_string())).empty();
  }
  return true;
}

}  // namespace tavren_agents::agent
