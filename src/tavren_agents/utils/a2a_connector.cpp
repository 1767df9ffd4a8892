#include "tavren_agents/utils/a2a_connector.hpp"

// g++ 12 sees Asio's recycling frame allocator pair as mismatched once a coroutine is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <string_view>

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "net/http_client.hpp"
#include "platform/a2a/client.hpp"
#include "tavren_agents/utils/a2a_connector_internal.hpp"
#include "tavren_agents/utils/logger_manager.hpp"
#include "tavren_agents/utils/metadata_helper.hpp"

namespace tavren_agents::utils {

host::Logger& a2a_connector_logger() {
  static host::Logger& logger = LoggerManager::instance().get_logger("tavren_agents.utils.a2a_connector");
  return logger;
}

namespace {

// The HTTP client settings a caller may give under "http_kwargs".
net::RequestOptions http_options_from(const host::Json& kwargs, net::Headers& headers) {
  if (!kwargs.is_object()) throw host::TypeError("http_kwargs must be a mapping, not " + host::py_repr(kwargs));
  net::RequestOptions options;
  for (const auto& [key, value] : kwargs.as_object()) {
    if (key == "timeout" || key == "connect_timeout") {
      // No limit is a very long one.
      double seconds = value.is_null() ? 1e9 : value.is_number() ? value.to_number<double>() : -1.0;
      if (seconds < 0) throw host::TypeError(fmt::format("{} must be a number of seconds", std::string_view(key)));
      (key == "timeout" ? options.timeout : options.connect_timeout) = seconds;
    } else if (key == "follow_redirects" || key == "trust_env") {
      if (!value.is_bool()) throw host::TypeError(fmt::format("{} must be a boolean", std::string_view(key)));
      (key == "follow_redirects" ? options.follow_redirects : options.trust_env) = value.as_bool();
    } else if (key == "verify") {
      if (value.is_bool()) {
        options.verify_tls = value.as_bool();
      } else if (value.is_string()) {
        options.ca_file = value.as_string();
      } else {
        throw host::TypeError("verify must be a boolean or a CA file path");
      }
    } else if (key == "headers") {
      if (!value.is_object()) throw host::TypeError("headers must be a mapping");
      for (const auto& [name, v] : value.as_object()) headers.emplace_back(name, host::py_str(v));
    } else {
      throw host::TypeError(fmt::format("unexpected HTTP client option '{}'", std::string_view(key)));
    }
  }
  return options;
}

std::string message_text(const host::Json& message) {
  if (message.is_string()) return std::string(message.as_string());
  return host::py_json_dumps(message);
}

bool is_number(const host::Json& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

// The answer after a closing remark: unchanged when the remark is empty or already part of it,
// the remark alone when it repeats the whole answer and more, else the two on separate lines.
host::Json with_closing_text(const host::Json& answer, const host::Json& remark) {
  if (!answer.is_string() || !remark.is_string()) return answer;
  std::string_view said = answer.as_string();
  std::string_view added = remark.as_string();
  if (added.empty() || said.find(added) != std::string_view::npos) return answer;
  if (added.find(said) != std::string_view::npos) return remark;
  return host::Json(std::string(said) + "\n" + std::string(added));
}

}  // namespace

host::JsonObject A2AConnector::_create_message_payload(const host::Json& message, const host::Json& task_id,
                                                       const host::Json& context_id) {
  host::JsonObject part{{"type", "text"}, {"text", message_text(message)}};
  host::JsonObject m{{"role", "user"}, {"parts", host::JsonArray{part}}, {"messageId", host::uuid4()}};
  if (host::truthy(task_id)) m["taskId"] = task_id;
  if (host::truthy(context_id)) m["contextId"] = context_id;
  return host::JsonObject{{"message", std::move(m)}};
}

a2a::SendStreamingMessageRequest A2AConnector::_create_streaming_request(const host::Json& message,
                                                                         const host::JsonObject& options) {
  const host::Json* task_id = host::find(options, "task_id");
  const host::Json* context_id = host::find(options, "context_id");
  host::JsonObject payload = _create_message_payload(message, task_id ? *task_id : host::Json(nullptr),
                                                     context_id ? *context_id : host::Json(nullptr));
  const host::Json* metadata = host::find(options, "metadata");
  a2a::SendStreamingMessageRequest request;
  request.id = host::uuid4();
  // A part without "kind" reads as a text part by its "text"; on the wire it goes out as one.
  request.params.message = a2a::Message::from_json(payload["message"]);
  if (!metadata) {
    request.params.metadata = host::JsonObject{};
  } else if (metadata->is_object()) {
    request.params.metadata = metadata->as_object();
  } else if (!metadata->is_null()) {
    throw host::ValidationError("1 validation error for MessageSendParams\nmetadata: must be an object");
  }
  return request;
}

host::JsonObject A2AConnector::_create_error_response(std::string_view error_type, std::string_view message) {
  return host::JsonObject{{"status", "error"},
                          {"task_state", "failed"},
                          {"content", message},
                          {"task_id", ""},
                          {"context_id", ""},
                          {"final", true},
                          {"artifacts", host::JsonArray{}},
                          {"error_type", error_type},
                          {"message", fmt::format("An unexpected error occurred: {}", message)}};
}

host::JsonObject A2AConnector::_normalize_metadata_enums(const host::JsonObject& response) {
  // Metadata holds plain JSON already (enumerations are their texts); the copy keeps the given
  // chunk untouched, as callers rely on.
  return response;
}

std::optional<host::JsonObject> A2AConnector::_process_stream_chunk(const a2a::Event& result,
                                                                   ArtifactTracker& artifact_tracker) {
  if (const auto* e = std::get_if<a2a::TaskArtifactUpdateEvent>(&result))
    return _handle_artifact_update_event(*e, artifact_tracker);
  if (const auto* e = std::get_if<a2a::TaskStatusUpdateEvent>(&result)) return _handle_task_state_update(*e);
  if (const auto* t = std::get_if<a2a::Task>(&result))
    return _process_task_object(*t, artifact_tracker.collected_artifacts);
  return _process_message_object(std::get<a2a::Message>(result));
}

host::AsyncGenerator<host::JsonObject> A2AConnector::_stream_and_process_messages(
    a2a::AgentCard agent_card, a2a::SendStreamingMessageRequest request, ArtifactTracker& artifact_tracker,
    MetadataTimeTracker& metadata_time_tracker, host::JsonObject options) {
  return host::make_generator<host::JsonObject>(
      [card = std::move(agent_card), request = std::move(request), &artifact_tracker, &metadata_time_tracker,
       options = std::move(options)](host::Yield<host::JsonObject> yield) mutable -> host::Task<> {
        const host::Json* kwargs = host::find(options, "http_kwargs");
        net::Headers headers;
        net::RequestOptions http_options = http_options_from(kwargs ? *kwargs : host::Json(host::JsonObject{}), headers);
        // The client and its connection are this call's own, closed at its end on every path: a
        // connection kept for the next call could be one the agent is just closing, and that
        // call's request would be lost on it.
        http_options.pooled = false;
        a2a::A2AClient client(net::HttpClient(http_options), card, std::move(headers));
        auto responses = client.send_message_streaming(std::move(request));
        while (auto response = co_await responses.next()) {
          // An item that cannot be read, or an event that cannot be handled, ends the call: the
          // caller must not take what came before it for the whole answer.
          if (response->malformed) throw a2a::A2AClientJSONError(*response->malformed);
          if (response->error) {
            // The server refused the request. Skipped, the stream would end as if the agent had
            // answered nothing, and the reason would be lost.
            const a2a::JsonRpcError& error = *response->error;
            const std::string refusal = fmt::format("JSON-RPC error {}: {}", error.code(), error.what());
            host::JsonObject chunk = _create_error_response("jsonrpc_error", refusal);
            chunk.erase("message");
            co_await yield(std::move(chunk));
            co_return;
          }
          std::optional<host::JsonObject> chunk = _process_stream_chunk(*response->result, artifact_tracker);
          if (!chunk || chunk->empty()) continue;
          metadata_time_tracker.update_response_metadata(*chunk);
          co_await yield(_normalize_metadata_enums(*chunk));
        }
      });
}

host::AsyncGenerator<host::JsonObject> A2AConnector::astream_to_agent(a2a::AgentCard agent_card, host::Json message,
                                                                      host::JsonObject options) {
  return host::make_generator<host::JsonObject>(
      [card = std::move(agent_card), message = std::move(message),
       options = std::move(options)](host::Yield<host::JsonObject> yield) mutable -> host::Task<> {
        std::optional<std::string> failure;
        try {
          a2a::SendStreamingMessageRequest request = _create_streaming_request(message, options);
          ArtifactTracker tracker = _create_artifact_tracker();
          MetadataTimeTracker time_tracker;
          auto chunks = _stream_and_process_messages(card, std::move(request), tracker, time_tracker, options);
          while (auto chunk = co_await chunks.next()) co_await yield(std::move(*chunk));
        } catch (const std::exception& e) {
          failure = e.what();
        }
        if (failure) {
          host::JsonObject chunk = _create_error_response("client_side_exception", *failure);
          chunk.erase("message");
          co_await yield(std::move(chunk));
        }
      });
}

host::JsonObject A2AConnector::_merge_stream_chunk_into_final(const host::JsonObject& chunk,
                                                              host::JsonObject& final_response) {
  auto value_or = [&chunk](std::string_view key, host::Json fallback) {
    const host::Json* v = host::find(chunk, key);
    return v ? *v : fallback;
  };
  if (host::as_string_view(value_or("status", "")) == "error") {
    // The error chunk of a failed stream carries its cause in "content".
    const host::Json* text = host::find(chunk, "message");
    if (!text) text = host::find(chunk, "content");
    std::string message = text && text->is_string() ? std::string(text->as_string()) : std::string("Unknown error");
    return _create_error_response("error", message);
  }
  // A completed status is where the peer closes the task; the connector's stream leaves such a
  // chunk not final, as it may carry text of its own. When the answer already came in a final
  // chunk, that text is a closing remark: it must not replace the answer, and joins it only when
  // it says something the answer does not.
  const bool closing_status = !host::truthy(value_or("final", false)) &&
                              host::as_string_view(value_or("task_state", "")) == a2a::to_string(a2a::TaskState::completed);
  const bool has_answer = !final_response.contains("error_type") && host::truthy(final_response["final"]);
  host::Json content = value_or("content", "");
  if (closing_status && has_answer) content = with_closing_text(final_response["content"], content);
  final_response["status"] = value_or("status", "success");
  final_response["task_state"] = value_or("task_state", "working");
  final_response["content"] = std::move(content);
  final_response["task_id"] = value_or("task_id", "");
  final_response["context_id"] = value_or("context_id", "");
  final_response["final"] = closing_status ? host::Json(true) : value_or("final", false);
  final_response.erase("error_type");
  final_response.erase("message");
  if (host::truthy(value_or("final", false))) final_response["artifacts"] = value_or("artifacts", host::JsonArray{});
  return final_response;
}

void A2AConnector::_handle_chunk_metadata(const host::JsonObject& chunk, host::JsonObject& final_response,
                                          std::optional<host::Json>& last_metadata_time) {
  const host::Json* metadata = host::find(chunk, "metadata");
  if (!metadata || !host::truthy(*metadata)) return;
  final_response["metadata"] = *metadata;
  if (!metadata->is_object()) return;
  const host::Json* time = host::find(metadata->as_object(), "time");
  if (time && is_number(*time) && time->to_number<double>() > 0) last_metadata_time = *time;
}

void A2AConnector::_ensure_final_metadata_time(host::JsonObject& final_response,
                                               const std::optional<host::Json>& last_metadata_time) {
  host::Json* metadata = host::find(final_response, "metadata");
  if (!metadata || !metadata->is_object() || !last_metadata_time) return;
  auto& map = metadata->as_object();
  const host::Json* time = host::find(map, "time");
  if (!time || !is_number(*time) || std::fabs(time->to_number<double>()) < FLOAT_EPSILON) map["time"] = *last_metadata_time;
}

host::Task<host::JsonObject> A2AConnector::asend_to_agent(a2a::AgentCard agent_card, host::Json message,
                                                          host::JsonObject options) {
  host::JsonObject final_response = _create_error_response("error", "No response received");
  std::optional<host::Json> last_time;
  std::optional<std::string> failure;
  try {
    auto chunks = astream_to_agent(std::move(agent_card), std::move(message), std::move(options));
    while (auto chunk = co_await chunks.next()) {
      host::JsonObject merged = _merge_stream_chunk_into_final(*chunk, final_response);
      if (host::as_string_view(merged["status"]) == "error") co_return merged;
      _handle_chunk_metadata(*chunk, final_response, last_time);
    }
    _ensure_final_metadata_time(final_response, last_time);
  } catch (const std::exception& e) {
    a2a_connector_logger().error(host::LogOptions{.exc_info = std::current_exception()},
                                 std::string("Error in asend_to_agent: ") + e.what());
    failure = e.what();
  }
  if (failure) co_return _create_error_response("error", "Error during message sending: " + *failure);
  co_return final_response;
}

host::JsonObject A2AConnector::send_to_agent(const a2a::AgentCard& agent_card, const host::Json& message,
                                             const host::JsonObject& options) {
  auto& logger = a2a_connector_logger();
  if (host::in_running_loop()) {
    logger.info(fmt::format("Running loop: <running event loop on thread {}>",
                            std::hash<std::thread::id>{}(std::this_thread::get_id())));
    logger.info("There's a running loop, need to handle differently");
  } else {
    logger.info("No running event loop, safe to use a new loop");
  }
  // On a loop of its own, which moves to a one-off worker thread when this thread already runs a
  // loop, so that the caller's loop is blocked, never re-entered.
  return host::run_blocking(asend_to_agent(agent_card, message, options));
}

}  // namespace tavren_agents::utils
