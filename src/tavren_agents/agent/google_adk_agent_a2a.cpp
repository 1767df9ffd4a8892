// The A2A stream of the Google ADK agent: each ADK event becomes at most one status chunk, and
// an authentication request of the run ends the stream with the page the user has to visit.
#include <exception>

#include "host/errors.hpp"
#include "tavren_agents/agent/google_adk_agent.hpp"
#include "tavren_agents/agent/google_adk_agent_internal.hpp"
#include "tavren_agents/agent/traced_operation.hpp"

namespace tavren_agents::agent {

namespace adk = ::google_adk;

namespace {

host::Logger& google_adk_agent_a2a_logger() { return detail::google_adk_agent_logger(); }

// The function call name that marks a credential request. The check for such a request and the
// search for its URL both compare against it, so they look at the same parts.
constexpr std::string_view CREDENTIAL_REQUEST = "adk_request_credential";

// Each status chunk of the stream is built here, which keeps the two-key shape the same whether
// content is a text or, for an authentication request, a map.
host::JsonObject chunk(std::string_view status, host::Json content) {
  host::JsonObject out;
  out["status"] = status;
  out["content"] = std::move(content);
  return out;
}

// Only null and empty texts, maps and lists are blank; a number or a boolean counts as a value,
// even 0 or false.
bool is_blank_value(const host::Json& value) {
  if (value.is_null()) return true;
  if (value.is_string()) return value.as_string().empty();
  if (value.is_object()) return value.as_object().empty();
  if (value.is_array()) return value.as_array().empty();
  return false;
}

// Answers null both for a value that is no map and for a missing key. The pointer refers into the
// given map, so it must not outlive it.
const host::Json* find_entry(const host::Json& map, std::string_view key) {
  return map.is_object() ? map.as_object().if_contains(key) : nullptr;
}

}  // namespace

host::AsyncGenerator<host::JsonObject> GoogleADKAgent::arun_a2a_stream(std::string query, host::JsonObject kwargs) {
  std::optional<std::string> session_override;
  if (const host::Json* configurable = kwargs.if_contains("configurable");
      configurable != nullptr && configurable->is_object() && !configurable->as_object().empty()) {
    session_override = detail::adk_text_option(configurable->as_object(), "thread_id");
  }
  std::optional<std::string> user_override = detail::adk_text_option(kwargs, "user_id");
  std::optional<std::string> app_override = detail::adk_text_option(kwargs, "app_name");
  // The coroutine works through `this`, so the captured shared pointer keeps the agent alive while
  // the stream is held. It is null when no shared pointer owns the agent, and then the caller has
  // to keep the agent alive.
  auto self = std::static_pointer_cast<GoogleADKAgent>(weak_from_this().lock());
  return host::make_generator<host::JsonObject>(
      [this, self, query = std::move(query), session_override = std::move(session_override),
       user_override = std::move(user_override),
       app_override = std::move(app_override)](host::Yield<host::JsonObject> yield) -> host::Task<> {
        auto span = detail::trace_function("GoogleADKAgent.arun_a2a_stream");
        // Declared outside the try block because the runner, the ids and the hold on the MCP
        // sessions are needed until the stream ends, also for the error chunks below.
        std::optional<RunEnvironment> env;
        // Lives until the coroutine ends. Being declared after env, it is destroyed before it.
        detail::MadeUpSessionRelease release;
        // A catch handler cannot contain co_await, so failures are only noted there and their
        // chunk is yielded after the handler.
        std::optional<std::string> setup_error;
        try {
          std::string prefix = "Processing A2A";
          RunEnvironment prepared = co_await _prepare_run_environment(query, session_override, user_override,
                                                                      app_override, std::move(prefix));
          // Has to come before the move into env, since it reads the ids from `prepared`.
          release = detail::release_made_up_session(session_service, session_override, app_override,
                                                    prepared.user_id, prepared.session_id);
          env = std::move(prepared);
        } catch (const host::ValueError& e) {
          setup_error = std::string("A2A stream setup error: ") + e.what();
        } catch (...) {
          setup_error = "Unexpected error in A2A stream setup: " + host::current_error_message();
        }
        if (setup_error) {
          google_adk_agent_a2a_logger().error("{}", *setup_error);
          co_await yield(chunk("failed", host::Json(*setup_error)));
          co_return;
        }

        bool has_yielded_something = false;
        std::vector<std::string> pending_text;
        std::optional<std::string> run_error;
        bool cancelled = false;
        try {
          host::AsyncGenerator<adk::Event> events =
              env->runner->run_async(env->user_id, env->session_id, env->user_message);
          while (std::optional<adk::Event> event = co_await events.next()) {
            // At most one chunk comes out of an event, while `final` says whether the stream ends
            // with it.
            auto [item, final] = _process_adk_event(*event, pending_text);
            if (item) {
              has_yielded_something = true;
              co_await yield(std::move(*item));
            }
            // Leaves the rest of the runner's events unread, so nothing follows a completed or
            // auth_required chunk.
            if (final) co_return;
          }
          if (!has_yielded_something) {
            co_await yield(chunk("completed", host::Json("No specific response was generated, but the task completed.")));
          }
        } catch (const host::CancelledError&) {
          cancelled = true;
        } catch (...) {
          // The model and the tools are a user's code, which may throw anything.
          run_error = host::current_error_message();
        }
        if (cancelled) {
          google_adk_agent_a2a_logger().warning("A2A stream canceled for session {}.", env->session_id);
          co_await yield(chunk("canceled", host::Json("The operation was canceled.")));
          // The consumer first receives the canceled chunk; when it asks for more, the
          // cancellation goes on to it as an exception instead of looking like a normal end.
          throw host::CancelledError();
        }
        if (run_error) {
          google_adk_agent_a2a_logger().error("Error in A2A streaming: {} (Session: {})", *run_error, env->session_id);
          co_await yield(chunk("failed", host::Json("Error in A2A streaming: " + *run_error)));
        }
      });
}

// The order of the checks matters. A credential request is itself a function call, so checked
// later it would be reported as ordinary tool work and the stream would go on. Tool calls come
// before the final check, so an event with calls gives a working chunk and keeps the stream open
// even if it also counts as final. An event with neither calls nor text, such as a bare tool
// response, gives no chunk unless it is final.
std::pair<std::optional<host::JsonObject>, bool> GoogleADKAgent::_process_adk_event(
    const adk::Event& event, std::vector<std::string>& pending_text) {
  if (_check_event_requires_auth(event)) return {_handle_auth_event(event), true};
  host::JsonArray tool_calls = _extract_tool_calls_from_event(event);
  if (!tool_calls.empty()) return {_handle_tool_calls_event(event, std::move(tool_calls)), false};
  if (event.is_final_response()) return {_handle_final_response_event(event), true};
  if (auto text = _handle_text_content_event(event, pending_text)) return {std::move(text), false};
  return {std::nullopt, false};
}

host::JsonObject GoogleADKAgent::_handle_tool_calls_event(const adk::Event& event,
                                                          std::optional<host::JsonArray> tool_calls) {
  // The stream passes the calls it has already extracted; only a caller without them pays for the
  // extraction here.
  if (!tool_calls) tool_calls = _extract_tool_calls_from_event(event);
  std::string names;
  bool first = true;
  for (const auto& call : *tool_calls) {
    const host::Json* call_name = find_entry(call, "name");
    // A call without a name joins as empty text.
    const std::string text = call_name != nullptr && call_name->is_string() ? std::string(call_name->as_string()) : "";
    // Uses a flag instead of testing whether names is empty, so a nameless first call keeps its
    // place: a call without a name followed by "add" gives ", add".
    if (!first) names += ", ";
    names += text;
    first = false;
  }
  return chunk("working", host::Json("Processing with tools: " + names));
}

// Takes the text of this event alone; text sent earlier in working chunks is not repeated.
host::JsonObject GoogleADKAgent::_handle_final_response_event(const adk::Event& event) {
  std::string text = _extract_text_from_event(event);
  return chunk("completed", host::Json(text.empty() ? std::string("Task completed successfully.") : text));
}

// Adds the event's text to the pending pieces, sends them joined and empties the list. With "a"
// pending and an event text "b" the chunk holds "a b". An event without text leaves the list
// untouched.
std::optional<host::JsonObject> GoogleADKAgent::_handle_text_content_event(const adk::Event& event,
                                                                           std::vector<std::string>& pending_text) {
  std::string text = _extract_text_from_event(event);
  if (text.empty()) return std::nullopt;
  pending_text.push_back(std::move(text));
  std::string joined;
  for (std::size_t i = 0; i < pending_text.size(); ++i) {
    if (i > 0) joined += " ";
    joined += pending_text[i];
  }
  pending_text.clear();
  return chunk("working", host::Json(std::move(joined)));
}

// ---- authentication requests

bool GoogleADKAgent::_check_event_requires_auth(const adk::Event& event) const {
  // Guards the dereference of content and parts in the loop below.
  if (!detail::has_parts(event)) return false;
  for (const auto& part : *event.content->parts) {
    if (!part.function_call || part.function_call->name != CREDENTIAL_REQUEST) continue;
    if (!event.long_running_tool_ids || event.long_running_tool_ids->empty()) continue;
    // The name alone is not enough: the call needs an id that the event lists as long-running.
    // Otherwise the event falls through to the tool call check and is reported as work in
    // progress.
    if (part.function_call->id && event.long_running_tool_ids->contains(*part.function_call->id)) return true;
  }
  return false;
}

// The first credential request with a usable URL wins. One with arguments that are no map, without
// "auth_config" or with a blank URL is passed over and the next part is tried. The path read is
// auth_config, exchanged_auth_credential, oauth2, auth_uri.
host::Json GoogleADKAgent::_extract_auth_url_from_event(const adk::Event& event) const {
  if (!detail::has_parts(event)) return host::Json(DEFAULT_AUTH_URL);
  for (const auto& part : *event.content->parts) {
    if (!part.function_call || part.function_call->name != CREDENTIAL_REQUEST) continue;
    const host::Json& args = part.function_call->args;
    if (!args.is_object()) continue;
    const host::Json* auth_config = args.as_object().if_contains("auth_config");
    if (auth_config == nullptr) continue;
    host::Json url = _get_auth_uri_from_config(*auth_config);
    if (!is_blank_value(url)) return url;
  }
  return host::Json(DEFAULT_AUTH_URL);
}

host::Json GoogleADKAgent::_get_auth_uri_from_config(const host::Json& auth_config) {
  if (!auth_config.is_object()) return nullptr;
  const host::Json* credential = find_entry(auth_config, "exchanged_auth_credential");
  // A missing credential is passed on as null, which the next step answers with null.
  return _get_oauth_uri_from_credential(credential != nullptr ? *credential : host::Json(nullptr));
}

host::Json GoogleADKAgent::_get_oauth_uri_from_credential(const host::Json& credential) {
  if (!credential.is_object()) return nullptr;
  const host::Json* oauth2 = find_entry(credential, "oauth2");
  if (oauth2 == nullptr || !oauth2->is_object()) return nullptr;
  const host::Json* uri = find_entry(*oauth2, "auth_uri");
  // The value is returned as it stands; the caller decides whether it is blank.
  return uri != nullptr ? *uri : host::Json(nullptr);
}

host::JsonObject GoogleADKAgent::_handle_auth_event(const adk::Event& event) const {
  host::JsonObject content;
  content["message"] = "Authentication required to proceed.";
  content["auth_url"] = _extract_auth_url_from_event(event);
  return chunk("auth_required", host::Json(std::move(content)));
}

}  // namespace tavren_agents::agent
