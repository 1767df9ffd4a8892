// The A2A stream driver of a LangGraph agent: set-up of the stream's context and thread state,
// the item loop over the graph's "values" and "custom" streams, the closing events, the failure
// record, the memory save, and the clean-up that ends every stream.
#include <utility>

#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/pyformat.hpp"
#include "host/unicode.hpp"
#include "tavren_agents/utils/logger_manager.hpp"
#include "tavren_agents/utils/metadata_vocabulary.hpp"
#include "tavren_agents/utils/reference_helper.hpp"
#include "tavren_agents/utils/step_counter.hpp"
#include "tavren_agents/utils/token_usage_helper.hpp"
#include "tavren_agents/agent/base_langgraph_agent.hpp"
#include "tavren_agents/agent/base_langgraph_agent_internal.hpp"
#include "tavren_agents/agent/thread_turns.hpp"
#include "tavren_agents/agent/traced_operation.hpp"

namespace tavren_agents::agent {

using host::Json;
using host::JsonArray;
using host::JsonObject;
using types::A2AEvent;
using types::A2AStreamEventType;

namespace stream_detail {

host::Logger& logger() {
  static host::Logger& instance =
      utils::LoggerManager::instance().get_logger("tavren_agents.agent.base_langgraph_agent");
  return instance;
}

std::string current_thread_id() {
  const std::string* value = _THREAD_ID_CVAR.get_if();
  return value ? *value : std::string();
}

std::string current_operation_mode() {
  const std::string* mode = _OPERATION_MODE_CVAR.get_if();
  return mode && !mode->empty() ? *mode : std::string("parallel");
}

void warn_with_trace(std::string_view text, const std::exception_ptr& error) {
  logger().warning(host::LogOptions{.exc_info = error}, "{}{}", text, host::describe(error));
}

std::string_view kind_name(const Json& value) noexcept { return boost::json::to_string(value.kind()); }

}  // namespace stream_detail

namespace {

// The thread id that a run configuration carries under `key`, as text; empty when it has none.
std::string thread_id_in(const langchain_core::RunnableConfig& config, std::string_view key) {
  try {
    const Json* configurable = config.data.if_contains("configurable");
    if (configurable == nullptr || !configurable->is_object()) return {};
    const Json* value = configurable->get_object().if_contains(key);
    if (value == nullptr || !host::truthy(*value)) return {};
    return value->is_string() ? std::string(value->get_string()) : host::py_str(*value);
  } catch (const std::exception&) {
    return {};  // an unreadable id means a stream without a thread of its own
  }
}

// Passes on every record of `source`; true when the consumer closed the stream at one of them.
// `source` is then closed before the caller goes on, so that every inner stream has finished its
// clean-up (and the graph run has stopped) by the time the consumer's close returns. The caller
// returns instead of rethrowing: a body that ends after GeneratorExit closes the same way, without
// a throw through every frame above.
host::Task<bool> relay(host::Yield<JsonObject> yield, host::AsyncGenerator<JsonObject>& source) {
  while (auto record = co_await source.next()) {
    bool closed = false;
    try {
      co_await yield(std::move(*record));
    } catch (const host::GeneratorExit&) {
      closed = true;
    }
    if (closed) {
      co_await source.close();
      co_return true;
    }
  }
  co_return false;
}

bool is_final_response_event(const JsonObject& event) noexcept {
  const Json* kind = event.if_contains("event_type");
  return kind && kind->is_string() && kind->get_string() == types::to_string(A2AStreamEventType::FINAL_RESPONSE);
}

}  // namespace

// ---- set-up and clean-up ----

std::pair<std::optional<std::string>, std::optional<host::ContextToken>> BaseLangGraphAgent::_setup_thread_context(
    const langchain_core::RunnableConfig& config) {
  std::string thread_id = thread_id_in(config, _effective_thread_id_key());
  try {
    utils::start_step_counter_scope();
  } catch (const std::exception& error) {
    stream_detail::logger().debug("Starting step counter scope failed: {}", error.what());
  }
  if (thread_id.empty()) return {std::nullopt, std::nullopt};
  host::ContextToken token = _THREAD_ID_CVAR.set(thread_id);
  {
    const std::lock_guard maps_lock(_thread_maps_mutex);
    _tool_parent_map_by_thread[thread_id] = {};
    _completed_tool_steps_by_thread[thread_id] = {};
  }
  return {std::move(thread_id), std::move(token)};
}

// Its log lines go through detail::log_quietly: it runs in a destructor, so it always runs to its
// end and nothing escapes it.
void BaseLangGraphAgent::_cleanup_thread_context(const std::optional<std::string>& current_thread_id,
                                                 std::optional<host::ContextToken>& token) {
  try {
    utils::end_step_counter_scope();
  } catch (const std::exception& error) {
    detail::log_quietly([&] { stream_detail::logger().debug("Ending step counter scope failed: {}", error.what()); });
  }
  if (current_thread_id && !current_thread_id->empty()) _forget_thread_entries(*current_thread_id);
  if (token) {
    try {
      _THREAD_ID_CVAR.reset(*token);
    } catch (const host::ValueError& error) {
      detail::log_quietly([&] {
        stream_detail::logger().debug("Context variable token from different context, skipping reset: {}",
                                      error.what());
      });
    } catch (const std::exception& error) {
      detail::log_quietly([&] {
        stream_detail::logger().error(host::LogOptions{.exc_info = std::current_exception()},
                                      "Resetting _THREAD_ID_CVAR failed: {}", error.what());
      });
    }
    token.reset();
  }
}

host::Task<std::shared_ptr<_StreamingContext>> BaseLangGraphAgent::_initialize_streaming_context(std::string query,
                                                                                               RunKwargs kwargs) {
  std::optional<std::string> memory_user_id;
  if (const Json* given = kwargs.data.if_contains("memory_user_id"); given && !given->is_null())
    memory_user_id = given->is_string() ? std::string(given->get_string()) : host::py_str(*given);

  // The set-up waits twice: for the memory search, which is I/O and runs off the loop, and for
  // the thread's turn below.
  Json query_value(query);
  std::optional<std::string> search_user_id = memory_user_id;
  auto augmented = co_await _aaugment_query_with_memory(std::move(query_value), std::move(search_user_id));
  Json augmented_query = std::move(augmented.first);
  ::langgraph::State graph_input = _prepare_graph_input(augmented_query, kwargs);
  langchain_core::RunnableConfig config = _create_graph_config(kwargs);

  // Streams of this agent on one thread take turns: each resets the thread's entries at its start
  // and removes them at its end, so two at once would cut each other's step links. With a
  // checkpointer they take turns with every run of the stored thread too. The stream produces
  // each record only when its reader asks for it, so one kept unread holds its turn (unlike the
  // plain stream, it does not run on when another run waits): a run that waits long for it says
  // so in a warning that names the stream.
  ThreadTurns::Turn turn =
      co_await _take_thread_turn(config, *_run_graph(config), thread_id_in(config, _effective_thread_id_key()));

  auto [current_thread_id, token] = _setup_thread_context(config);
  auto context = std::make_shared<_StreamingContext>();
  context->original_query = std::move(query);
  context->augmented_query = augmented_query.is_string() ? std::string(augmented_query.get_string())
                                                          : host::py_str(augmented_query);
  context->graph_input = std::move(graph_input);
  context->config = std::move(config);
  context->memory_user_id = std::move(memory_user_id);
  context->current_thread_id = std::move(current_thread_id);
  context->token = std::move(token);
  context->thread_turn = std::move(turn);
  co_return context;
}

void BaseLangGraphAgent::_forget_thread_entries(const std::string& thread_id) {
  const std::lock_guard maps_lock(_thread_maps_mutex);
  _tool_parent_map_by_thread.erase(thread_id);
  _completed_tool_steps_by_thread.erase(thread_id);
  _last_status_step_id_by_thread.erase(thread_id);
  // The coordinator list stays for the thread's next stream; its map bounds the thread ids it keeps.
}

void BaseLangGraphAgent::_pass_thread_turn_on(_StreamingContext& context) {
  if (!context.thread_turn) return;
  // A reader that has the final response may hold the stream without reading on (the A2A
  // executor does, until its task ends): the thread's next stream must not wait for that.
  if (std::optional<std::string> thread_id = std::exchange(context.current_thread_id, std::nullopt);
      thread_id && !thread_id->empty())
    _forget_thread_entries(*thread_id);
  context.thread_turn.reset();
}

A2AEvent BaseLangGraphAgent::_create_thinking_finished_event() {
  return _create_a2a_event(A2AStreamEventType::STATUS_UPDATE, std::string(utils::FINAL_AGENT_THINKING_FINISHED_CONTENT));
}

A2AEvent BaseLangGraphAgent::_create_initial_status_event() {
  A2AEvent event = _create_a2a_event(A2AStreamEventType::STATUS_UPDATE, std::string(utils::DefaultStepMessages::EN));
  try {
    std::string thread_id = stream_detail::current_thread_id();
    const Json& step_id = event.at("metadata").as_object().at("step_id");
    if (!thread_id.empty() && host::truthy(step_id)) {
      const std::lock_guard maps_lock(_thread_maps_mutex);
      _last_status_step_id_by_thread[thread_id] = host::py_str(step_id);
    }
  } catch (const std::exception&) {
    // The status step is only the fallback link of the first tool call.
  }
  return event;
}

// ---- the driver ----

host::AsyncGenerator<JsonObject> BaseLangGraphAgent::arun_a2a_stream(std::string query, JsonObject kwargs) {
  // A stream may outlive the caller's hold on the agent (a dropped stream's clean-up runs a
  // moment later): an agent owned by a std::shared_ptr is kept alive until the body has ended.
  std::shared_ptr<BaseAgent> keep_alive = weak_from_this().lock();
  return host::make_generator<JsonObject>(
      [this, keep_alive = std::move(keep_alive), query = std::move(query),
       kwargs = std::move(kwargs)](host::Yield<JsonObject> yield) mutable -> host::Task<> {
        auto span = detail::trace_function("BaseLangGraphAgent.arun_a2a_stream");
        const McpRunUse mcp_use = co_await _ensure_mcp_tools_for_run();
        co_await _yield_a2a_records(yield, std::move(query), RunKwargs(std::move(kwargs)));
      });
}

host::AsyncGenerator<JsonObject> BaseLangGraphAgent::_arun_a2a_stream(std::string query, RunKwargs kwargs) {
  std::shared_ptr<BaseAgent> keep_alive = weak_from_this().lock();  // the clean-up below uses the agent
  return host::make_generator<JsonObject>(
      [this, keep_alive = std::move(keep_alive), query = std::move(query),
       kwargs = std::move(kwargs)](host::Yield<JsonObject> yield) mutable -> host::Task<> {
        co_await _yield_a2a_records(yield, std::move(query), std::move(kwargs));
      });
}

host::Task<> BaseLangGraphAgent::_yield_a2a_records(host::Yield<JsonObject> yield, std::string query, RunKwargs kwargs) {
  std::shared_ptr<_StreamingContext> context = co_await _initialize_streaming_context(std::move(query), std::move(kwargs));

  // Runs however the stream ends: normally, after the failure record, on cancellation, or when
  // the consumer closes or drops the stream.
  struct Cleanup {
    BaseLangGraphAgent* agent;
    std::shared_ptr<_StreamingContext> context;
    ~Cleanup() {
      agent->_cleanup_thread_context(context->current_thread_id, context->token);
      context->thread_turn.reset();
    }
  } cleanup{this, context};

  std::exception_ptr failure;
  try {
    if (co_await _yield_streaming_process(yield, context)) co_return;
    co_await _persist_memory_if_needed(*context);
    if (!context->final_event_yielded) {
      auto closing = _ensure_final_completion(context);
      if (co_await relay(yield, closing)) co_return;
    }
  } catch (...) {
    // The graph runs a user's model, tools and nodes, which may throw anything.
    failure = host::current_error_as_exception();
  }
  if (failure) {
    auto failed = _handle_streaming_error(context, failure);
    while (auto record = co_await failed.next()) {
      // The failure record ends the stream: its reader may hold the stream there.
      _pass_thread_turn_on(*context);
      co_await yield(std::move(*record));
    }
  }
}

host::AsyncGenerator<JsonObject> BaseLangGraphAgent::_handle_streaming_process(std::shared_ptr<_StreamingContext> context) {
  return host::make_generator<JsonObject>([this, context](host::Yield<JsonObject> yield) -> host::Task<> {
    co_await _yield_streaming_process(yield, context);
  });
}

host::Task<bool> BaseLangGraphAgent::_yield_streaming_process(host::Yield<JsonObject> yield,
                                                              std::shared_ptr<_StreamingContext> context) {
  A2AEvent initial = _create_initial_status_event();
  bool closed = false;
  try {
    co_await yield(std::move(initial));
  } catch (const host::GeneratorExit&) {
    closed = true;
  }
  if (closed) co_return true;
  co_return co_await _yield_streaming_items(yield, context);
}

host::AsyncGenerator<JsonObject> BaseLangGraphAgent::_process_streaming_items(std::shared_ptr<_StreamingContext> context) {
  return host::make_generator<JsonObject>([this, context](host::Yield<JsonObject> yield) -> host::Task<> {
    co_await _yield_streaming_items(yield, context);
  });
}

host::Task<bool> BaseLangGraphAgent::_yield_streaming_items(host::Yield<JsonObject> yield,
                                                            std::shared_ptr<_StreamingContext> context) {
  std::vector<std::string> modes{"values", "custom"};
  // Each state is read before the next part is asked for, so the run lends it instead of copying
  // the whole conversation at every step; the last one is handed over.
  ::langgraph::StreamOptions options;
  options.borrow_values = true;
  // The graph the stream took at its start, with its run configuration.
  const AgentGraphPtr graph = _run_graph(context->config);
  auto stream = graph->graph->astream(context->graph_input, context->config, std::move(modes), options);
  bool closed = false;
  try {
    while (auto part = co_await stream.next()) {
      bool values = part->mode == "values";
      if (values && !context->baseline_message_count) {
        // The first state holds the thread's earlier turns and this stream's input: none of its
        // messages is new, so an earlier turn's answer never becomes this stream's response.
        const JsonObject* state = part->borrowed ? part->borrowed : part->data.if_object();
        const Json* messages = state ? state->if_contains("messages") : nullptr;
        std::size_t count = messages && messages->is_array() ? messages->get_array().size() : 0;
        context->baseline_message_count = count;
        context->processed_message_count = std::max(context->processed_message_count, count);
      }
      StreamItemResult result = _handle_stream_item(*part, context->pending_artifacts, context->seen_artifact_hashes,
                                                    context->processed_message_count);
      context->processed_message_count = result.processed_message_count;
      // A carried state was only read above: the context takes it over instead of copying it.
      // A borrowed one is not the run's last, which always comes carried.
      if (values && !part->borrowed) context->final_state = std::move(part->data.as_object());
      if (result.is_final) {
        A2AEvent finished = _create_thinking_finished_event();
        co_await yield(std::move(finished));
        context->final_event_yielded = true;
      }
      for (A2AEvent& event : result.events) {
        if (is_final_response_event(event)) {
          co_await _capture_final_content_if_needed(*context, event);
          _pass_thread_turn_on(*context);
        }
        co_await yield(std::move(event));
      }
    }
  } catch (const host::GeneratorExit&) {
    closed = true;  // the consumer closed the stream: stop the graph run before going on
  }
  if (closed) co_await stream.close();
  co_return closed;
}

host::Task<> BaseLangGraphAgent::_capture_final_content_if_needed(_StreamingContext& context, const JsonObject& event) {
  try {
    if (!is_final_response_event(event)) co_return;
    const Json* content = event.if_contains("content");
    context.last_final_content = content && content->is_string() ? std::optional<std::string>(content->get_string())
                                                                 : std::nullopt;
    if (!_memory_enabled() || context.saved_memory || !context.last_final_content ||
        context.last_final_content->empty())
      co_return;
    try {
      stream_detail::logger().info("Agent '{}': A2A persisting memory early (len={}) for user_id='{}'", name,
                                   host::utf8_length(*context.last_final_content),
                                   context.memory_user_id && !context.memory_user_id->empty() ? *context.memory_user_id
                                                                                              : memory_agent_id);
    } catch (const std::exception&) {
      // A log sink that fails must not cost the exchange its save: the save goes on.
    }
    std::string user_text = context.original_query;
    std::string ai_text = *context.last_final_content;
    std::optional<std::string> user_id = context.memory_user_id;
    // The save swallows the service's failures: once it returns, this stream has made its save.
    co_await _amemory_save_interaction(std::move(user_text), std::move(ai_text), std::move(user_id));
    context.saved_memory = true;
  } catch (const std::exception&) {
    // Best effort: a later final response or the save after the stream tries again.
  }
}

host::Task<> BaseLangGraphAgent::_persist_memory_if_needed(_StreamingContext& context) {
  try {
    if (context.saved_memory) co_return;
    std::string final_text;
    if (context.last_final_content) {
      // Read only here, once the stream has ended: the answer moves on instead of being copied.
      final_text = std::move(*context.last_final_content);
    } else {
      Json output = _extract_output_from_final_state(Json(context.final_state));
      if (output.is_string()) final_text = output.get_string();
    }
    if (final_text.empty()) co_return;
    stream_detail::logger().info("Agent '{}': A2A persisting memory after stream (len={}) for user_id='{}'", name,
                                 host::utf8_length(final_text),
                                 context.memory_user_id && !context.memory_user_id->empty() ? *context.memory_user_id
                                                                                            : memory_agent_id);
    std::string user_text = context.original_query;
    std::optional<std::string> user_id = context.memory_user_id;
    // Without memory the save only logs that it skipped: the stream still counts as saved.
    co_await _amemory_save_interaction(std::move(user_text), std::move(final_text), std::move(user_id));
    context.saved_memory = true;
  } catch (const std::exception&) {
    // Memory is best effort: the stream goes on to its closing events.
  }
}

host::AsyncGenerator<JsonObject> BaseLangGraphAgent::_ensure_final_completion(std::shared_ptr<_StreamingContext> context) {
  return host::make_generator<JsonObject>([this, context](host::Yield<JsonObject> yield) -> host::Task<> {
    if (context->final_event_yielded) co_return;
    A2AEvent finished = _create_thinking_finished_event();
    co_await yield(std::move(finished));
    A2AEvent completion = _create_completion_event(context->pending_artifacts, context->final_state);
    // Made with the thread's entries; its reader may hold the stream at it, as at a final response.
    _pass_thread_turn_on(*context);
    co_await yield(std::move(completion));
  });
}

host::AsyncGenerator<JsonObject> BaseLangGraphAgent::_handle_streaming_error(std::shared_ptr<_StreamingContext> context,
                                                                            std::exception_ptr error) {
  return host::make_generator<JsonObject>([context, error](host::Yield<JsonObject> yield) -> host::Task<> {
    std::string text = host::describe(error);
    stream_detail::logger().error(host::LogOptions{.exc_info = error}, "Error in agent stream: {}", text);
    JsonObject record;
    // The kind as its text, like every event's: readers turn it back into the kind.
    record["event_type"] = types::to_string(A2AStreamEventType::ERROR);
    record["status"] = "failed";
    record["content"] = "Error: " + text;
    if (!context->pending_artifacts.empty()) record["artifacts"] = std::move(context->pending_artifacts);
    co_await yield(std::move(record));
  });
}

A2AEvent BaseLangGraphAgent::_create_completion_event(JsonArray& pending_artifacts, const JsonObject& final_state) {
  A2AEventParts parts;
  parts.is_final = true;
  if (!pending_artifacts.empty()) parts.artifacts = std::move(pending_artifacts);
  if (!final_state.empty()) {
    try {
      if (const Json* references = final_state.if_contains("references"); references && host::truthy(*references)) {
        JsonArray valid = utils::validate_references(*references);
        if (!valid.empty()) parts.references = std::move(valid);
      }
    } catch (const std::exception&) {
      // References are extras of the closing event; without them it still closes the stream.
    }
    if (const Json* total = final_state.if_contains(utils::TOTAL_USAGE_KEY); total && host::truthy(*total))
      parts.total_usage = *total;
  }
  JsonObject metadata;
  try {
    std::string thread_id = stream_detail::current_thread_id();
    const std::lock_guard maps_lock(_thread_maps_mutex);
    if (auto it = _completed_tool_steps_by_thread.find(thread_id);
        !thread_id.empty() && it != _completed_tool_steps_by_thread.end() && !it->second.empty()) {
      JsonArray ids;
      for (const auto& id : it->second) ids.emplace_back(id);
      metadata["previous_step_ids"] = std::move(ids);
    }
  } catch (const std::exception&) {
    stream_detail::warn_with_trace("Attaching previous_step_ids to completion event failed: ", std::current_exception());
  }
  parts.metadata = std::move(metadata);
  // A run without an answer (one stopped at its last step, say) closes with what its blocking run
  // answers, so that a delegating agent and a served task hear of it as run() would tell it;
  // "Stream finished." would pass for a finished run.
  const bool no_answer = _format_graph_output(final_state) == Json(detail::NO_OUTPUT_TEXT);
  std::string content(no_answer ? detail::NO_OUTPUT_TEXT : std::string_view("Stream finished."));
  return _create_a2a_event(A2AStreamEventType::FINAL_RESPONSE, std::move(content), std::move(parts));
}

}  // namespace tavren_agents::agent
