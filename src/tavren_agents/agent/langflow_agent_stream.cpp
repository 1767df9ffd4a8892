// The two streams of the Langflow agent and the records of its A2A stream.
#include "tavren_agents/agent/langflow_agent.hpp"

#include <exception>
#include <utility>

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "tavren_agents/agent/langflow_agent_internal.hpp"

namespace tavren_agents::agent {

using clients::langflow::LangflowEventType;
using langflow_detail::langflow_logger;
using langflow_detail::printed;
using types::A2AStreamEventType;

namespace {

// A parsed event's "content"; the empty text when it has none.
host::Json content_of(const host::JsonObject& parsed) {
  // A missing key gives the same empty text as an event with empty content, so the truthy() checks
  // in both streams skip the two cases alike.
  const host::Json* content = parsed.if_contains("content");
  return content ? *content : host::Json("");
}

// Text passes through without quotes; any other value goes through py_str. The map
// {"event":"token","data":{"c":1}} comes out as {'event': 'token', 'data': {'c': 1}}, not as JSON.
std::string text_of(const host::Json& value) {
  if (const auto* text = value.if_string()) return std::string(*text);
  return host::py_str(value);
}

// An event whose "type" is absent or not text matches nothing, so the A2A stream treats it as a
// plain status event instead of failing on it.
bool has_type(const host::JsonObject& parsed, std::string_view type) {
  const host::Json* found = parsed.if_contains("type");
  return found && found->is_string() && found->get_string() == type;
}

}  // namespace

host::AsyncGenerator<host::Json> LangflowAgent::arun_stream(std::string query, host::JsonObject kwargs) {
  // The body uses members through this, so self is captured next to it to hold the agent; query
  // and kwargs are moved in because the caller's arguments are gone once this function returns.
  return host::make_generator<host::Json>(
      [this, self = keep_alive(), query = std::move(query),
       kwargs = std::move(kwargs)](host::Yield<host::Json> yield) -> host::Task<> {
        // C++ forbids co_await inside a catch block, so the handler only notes the failure here
        // and the error item is yielded after the try statement.
        std::string failure;
        bool failed = false;
        try {
          // Working out the session inside the try turns a "configurable" that is not a map into
          // the error item rather than an exception for the reader.
          const host::Json session_id = _get_or_create_session(kwargs);
          std::optional<std::string> session = langflow_detail::session_text(session_id);
          // The line must come before stream_flow(), which takes the session text by move.
          langflow_logger().debug("Agent '{}': Streaming flow {} with session {}", name, printed(flow_id), *session);
          auto values = api_client->stream_flow(query, std::move(session));
          while (auto value = co_await values.next()) {
            std::optional<host::JsonObject> parsed = api_client->parse_stream_event(*value);
            if (!parsed) continue;
            host::Json content = content_of(*parsed);
            // There is no test for the end event: its own content is yielded like any other, and
            // reading goes on until the server closes the stream.
            if (host::truthy(content)) co_await yield(std::move(content));
          }
        } catch (const std::exception& e) {
          failed = true;
          failure = e.what();
        }
        if (!failed) co_return;
        langflow_logger().error("Agent '{}': Error during streaming: {}", name, failure);
        host::JsonObject error;
        error["error"] = "Streaming failed: " + failure;
        host::Json last(std::move(error));
        co_await yield(std::move(last));
      });
}

host::AsyncGenerator<host::JsonObject> LangflowAgent::arun_a2a_stream(std::string query, host::JsonObject kwargs) {
  return host::make_generator<host::JsonObject>(
      [this, self = keep_alive(), query = std::move(query),
       kwargs = std::move(kwargs)](host::Yield<host::JsonObject> yield) -> host::Task<> {
        std::string failure;
        bool failed = false;
        try {
          const host::Json session_id = _get_or_create_session(kwargs);
          // Two forms of the id are in use: the records carry the value as given, the server gets
          // its text. A thread_id of 7 stays the number 7 in the metadata.
          std::optional<std::string> session = langflow_detail::session_text(session_id);
          langflow_logger().debug("Agent '{}': A2A streaming flow {} with session {}", name, printed(flow_id), *session);
          // The initial status goes out before the request, so a server that answers 500 still
          // gives two records, this one and the error. Only a failure of the session lookup above
          // leaves the error record alone.
          types::A2AEvent initial = _create_initial_status_event(session_id);
          co_await yield(std::move(initial));
          std::string final_content;
          auto values = api_client->stream_flow(query, std::move(session));
          while (auto value = co_await values.next()) {
            std::optional<host::JsonObject> parsed = api_client->parse_stream_event(*value);
            if (!parsed) continue;
            const host::Json content = content_of(*parsed);
            // Messages are held back and not passed on as statuses. "Once", "Once upon a time", ""
            // produces no record here and leaves "Once upon a time" for the final response.
            if (has_type(*parsed, LangflowEventType::ADD_MESSAGE)) {
              // Only the last non-empty message counts; messages are never joined.
              if (host::truthy(content)) final_content = text_of(content);
            } else if (has_type(*parsed, LangflowEventType::END)) {
              // Leaving the loop here matters when the server keeps the body open after its end
              // event: waiting for the next value could then block.
              break;
            } else if (host::truthy(content)) {
              types::A2AEvent status =
                  _create_a2a_event(A2AStreamEventType::STATUS_UPDATE, text_of(content), false, std::nullopt, session_id);
              co_await yield(std::move(status));
            }
          }
          // The answer is complete: let the connection go now rather than when a reader that
          // stops after the final response drops this stream.
          co_await values.close();
          // A stream that closes without an end event gets here as well; with no non-empty message
          // before it the content is "".
          types::A2AEvent final_response = _create_final_response_event(std::move(final_content), session_id);
          co_await yield(std::move(final_response));
        } catch (const std::exception& e) {
          failed = true;
          failure = e.what();
        }
        if (!failed) co_return;
        langflow_logger().error("Agent '{}': Error during A2A streaming: {}", name, failure);
        // The id from the try block is out of scope, so it is worked out again from kwargs. A
        // given thread_id comes back the same, while without one the error record gets a new UUID
        // that differs from the initial status.
        const host::Json session_id = _get_error_session_id(kwargs);
        types::A2AEvent error = _create_error_event(failure, session_id);
        co_await yield(std::move(error));
      });
}

// ---- records

types::A2AEvent LangflowAgent::_create_a2a_event(A2AStreamEventType event_type, std::string content, bool is_final,
                                                 std::optional<host::JsonObject> metadata,
                                                 const host::Json& session_id) const {
  host::JsonObject own;
  // Metadata passed in is used as it is: no agent name or step id is filled in for it.
  if (metadata) {
    own = std::move(*metadata);
  } else {
    own["agent_name"] = name;
    // The id is made anew for each record, so two statuses of one stream do not share a step id.
    own["step_id"] = "langflow_" + host::uuid4_hex().substr(0, 8);
    own["previous_step_ids"] = host::JsonArray{};
  }
  // A null or empty id leaves the key out altogether; a non-empty one replaces a "session_id"
  // already in the metadata.
  if (host::truthy(session_id)) own["session_id"] = session_id;
  types::A2AEvent event;
  event["event_type"] = types::to_string(event_type);
  event["content"] = std::move(content);
  event["metadata"] = std::move(own);
  // Keys without a value are still set to null, so a reader finds the same nine keys in each
  // record.
  event["tool_info"] = nullptr;
  event["is_final"] = is_final;
  event["artifacts"] = nullptr;
  event["references"] = nullptr;
  event["step_usage"] = nullptr;
  event["total_usage"] = nullptr;
  return event;
}

types::A2AEvent LangflowAgent::_create_initial_status_event(const host::Json& session_id) const {
  host::JsonObject metadata;
  metadata["agent_name"] = name;
  // The step id is fixed, which is why this record brings its own metadata instead of taking the
  // generated kind.
  metadata["step_id"] = "status_update_001";
  metadata["previous_step_ids"] = host::JsonArray{};
  metadata["session_id"] = session_id;
  return _create_a2a_event(A2AStreamEventType::STATUS_UPDATE, "Performing agent tasks", false, std::move(metadata));
}

types::A2AEvent LangflowAgent::_create_final_response_event(std::string content, const host::Json& session_id) const {
  return _create_a2a_event(A2AStreamEventType::FINAL_RESPONSE, std::move(content), true, std::nullopt, session_id);
}

host::Json LangflowAgent::_get_error_session_id(const host::JsonObject& kwargs) const {
  try {
    // The lookup may fail for the very reason the stream failed. Catching it here lets the error
    // record go out, without a session, where a throw would escape the stream.
    return _get_or_create_session(kwargs);
  } catch (const std::exception& e) {
    langflow_logger().error("Agent '{}': Error getting session_id: {}", name, e.what());
    return nullptr;
  }
}

types::A2AEvent LangflowAgent::_create_error_event(std::string_view error_message, const host::Json& session_id) const {
  // is_final is true, so a reader waiting for a last record is released by a failure just as by a
  // final response.
  return _create_a2a_event(A2AStreamEventType::ERROR, "A2A streaming failed: " + std::string(error_message), true,
                           std::nullopt, session_id);
}

}  // namespace tavren_agents::agent
