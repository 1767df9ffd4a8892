// The runs of the Google ADK agent: the run environment, event extraction, the blocking and
// asynchronous runs and the text stream.
#include <exception>

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/timefmt.hpp"
#include "host/unicode.hpp"
#include "tavren_agents/agent/google_adk_agent.hpp"
#include "tavren_agents/agent/google_adk_agent_internal.hpp"
#include "tavren_agents/agent/blocking_run.hpp"
#include "tavren_agents/agent/traced_operation.hpp"

namespace tavren_agents::agent {

namespace adk = ::google_adk;

namespace {

host::Logger& google_adk_agent_runs_logger() { return detail::google_adk_agent_logger(); }

constexpr std::string_view DEFAULT_USER_ID = "default_user";
constexpr std::string_view DEFAULT_APP_NAME = "tavren_agents_app";

adk::genai::Content user_message(std::string query) {
  return adk::genai::Content{"user", std::vector<adk::genai::Part>{adk::genai::Part::from_text(std::move(query))}};
}

std::shared_ptr<GoogleADKAgent> keep_alive(GoogleADKAgent* agent) {
  return std::static_pointer_cast<GoogleADKAgent>(agent->weak_from_this().lock());
}

}  // namespace

detail::MadeUpSessionRelease detail::release_made_up_session(
    const std::shared_ptr<::google_adk::InMemorySessionService>& service, const std::optional<std::string>& session_option,
    const std::optional<std::string>& app_option, const std::string& user_id, const std::string& session_id) {
  if (session_option && !session_option->empty()) return {};
  std::string app_name = app_option && !app_option->empty() ? *app_option : std::string(DEFAULT_APP_NAME);
  return MadeUpSessionRelease(service, std::move(app_name), user_id, session_id);
}

void GoogleADKAgent::release_session(const std::string& session_id) {
  session_service->delete_session(std::string(DEFAULT_APP_NAME), std::string(DEFAULT_USER_ID), session_id);
}

// ---- run environment

host::Task<GoogleADKAgent::RunEnvironment> GoogleADKAgent::_prepare_run_environment(
    std::string query, std::optional<std::string> session_id_override, std::optional<std::string> user_id_override,
    std::optional<std::string> app_name_override, std::string log_prefix) {
  if (!current_adk_agent()) throw host::ValueError("ADK Native agent not initialized.");
  RunEnvironment env;
  env.mcp_use = co_await _ensure_mcp_tools_for_run();
  env.session_id = session_id_override && !session_id_override->empty() ? *session_id_override : host::uuid4();
  env.user_id = user_id_override && !user_id_override->empty() ? *user_id_override : std::string(DEFAULT_USER_ID);
  const std::string app_name =
      app_name_override && !app_name_override->empty() ? *app_name_override : std::string(DEFAULT_APP_NAME);
  google_adk_agent_runs_logger().info("{} query: '{}' with session {}, user {}, app {}", log_prefix, query, env.session_id, env.user_id,
                app_name);
  env.user_message = user_message(query);
  session_service->create_session(app_name, env.user_id, std::nullopt, env.session_id);
  // Taken after the MCP registration, which may have rebuilt the ADK agent.
  env.runner = std::make_shared<adk::Runner>(current_adk_agent(), app_name, session_service);
  co_return env;
}

host::Task<adk::InvocationContextPtr> GoogleADKAgent::_create_invocation_context(std::string query,
                                                                                std::string session_id) {
  adk::genai::Content message = user_message(query);
  adk::State state(host::JsonObject{}, host::JsonObject{});
  adk::SessionPtr session = session_service->create_session(std::string(DEFAULT_APP_NAME),
                                                            std::string(DEFAULT_USER_ID), state.to_dict(), session_id);
  adk::Event event = adk::Event::make("USER", message);
  event.timestamp = host::now_seconds();
  session_service->append_event(session, event);
  google_adk_agent_runs_logger().debug("Created session {} for query: '{}'", session_id, query);
  auto context = std::make_shared<adk::InvocationContext>();
  context->invocation_id = adk::new_invocation_context_id();
  context->agent = current_adk_agent();
  context->session = std::move(session);
  context->session_service = session_service;
  context->user_content = std::move(message);
  context->run_config = adk::RunConfig{};
  co_return context;
}

// ---- event extraction

std::string GoogleADKAgent::_extract_text_from_event(const adk::Event& event) {
  if (!detail::has_parts(event)) return "";
  std::string joined;
  for (const auto& part : *event.content->parts) {
    if (!part.text) continue;
    std::string piece(host::strip(*part.text));
    if (piece.empty()) continue;
    if (!joined.empty()) joined += " ";
    joined += piece;
  }
  return joined;
}

host::JsonArray GoogleADKAgent::_extract_tool_calls_from_event(const adk::Event& event) {
  host::JsonArray calls;
  if (!detail::has_parts(event)) return calls;
  for (const auto& part : *event.content->parts) {
    if (part.function_call) {
      calls.push_back(host::JsonObject{{"name", part.function_call->name}, {"args", part.function_call->args}});
    }
  }
  return calls;
}

host::JsonArray GoogleADKAgent::_extract_tool_responses_from_event(const adk::Event& event) {
  host::JsonArray responses;
  if (!detail::has_parts(event)) return responses;
  for (const auto& part : *event.content->parts) {
    if (part.function_response) {
      responses.push_back(
          host::JsonObject{{"name", part.function_response->name}, {"response", part.function_response->response}});
    }
  }
  return responses;
}

// ---- blocking and asynchronous runs

host::Task<host::JsonObject> GoogleADKAgent::_arun(std::string query, host::JsonObject kwargs) {
  const std::optional<std::string> session_option = detail::adk_text_option(kwargs, "session_id");
  const std::optional<std::string> user_option = detail::adk_text_option(kwargs, "user_id");
  const std::optional<std::string> app_option = detail::adk_text_option(kwargs, "app_name");
  std::string reported_session = session_option.value_or("unknown_due_to_early_error");
  std::exception_ptr failure;
  try {
    std::string prefix = "Processing (internal async run)";
    RunEnvironment env =
        co_await _prepare_run_environment(query, session_option, user_option, app_option, std::move(prefix));
    // The session stays, also under an id made up here: the record hands the id out, and a caller
    // that passes it to its next run goes on with the conversation.
    reported_session = env.session_id;
    host::JsonArray tool_calls;
    std::string final_text;
    host::AsyncGenerator<adk::Event> events = env.runner->run_async(env.user_id, env.session_id, env.user_message);
    while (std::optional<adk::Event> event = co_await events.next()) {
      for (auto& call : _extract_tool_calls_from_event(*event)) tool_calls.push_back(std::move(call));
      if (event->is_final_response()) final_text = _extract_text_from_event(*event);
    }
    host::JsonObject result;
    result["output"] = final_text.empty() ? std::string("No response generated") : final_text;
    result["tool_calls"] = std::move(tool_calls);
    result["session_id"] = env.session_id;
    co_return result;
  } catch (...) {
    // The model and the tools are a user's code, which may throw anything.
    failure = host::current_error_as_exception();
  }
  const std::string error = host::describe(failure);
  const std::string output = "Error in agent execution: " + error;
  google_adk_agent_runs_logger().error(host::LogOptions{.exc_info = failure}, "{} (Session: {})", output,
                                       reported_session);
  co_return host::JsonObject{{"output", output}, {"error", error}, {"session_id", reported_session}};
}

host::Task<host::Json> GoogleADKAgent::arun(std::string query, host::JsonObject kwargs) {
  // The task starts when it is first awaited and may run on after its caller let go of the agent:
  // its frame holds the agent (null for an agent no std::shared_ptr owns, which outlives its runs).
  return [](std::shared_ptr<GoogleADKAgent> self, GoogleADKAgent* agent, std::string query,
            host::JsonObject kwargs) -> host::Task<host::Json> {
    (void)self;
    auto span = detail::trace_function("GoogleADKAgent.arun");
    host::JsonObject result = co_await agent->_arun(std::move(query), std::move(kwargs));
    co_return host::Json(std::move(result));
  }(keep_alive(this), this, std::move(query), std::move(kwargs));
}

host::Json GoogleADKAgent::run(std::string query, host::JsonObject kwargs) {
  auto span = detail::trace_function("GoogleADKAgent.run");
  try {
    detail::refuse_inside_running_loop();
    return host::run_blocking(detail::blocking_run(*this, arun(std::move(query), std::move(kwargs))));
  } catch (const host::RuntimeError& e) {
    throw host::RuntimeError("Agent '" + name + "': Error in synchronous 'run'. Original: " + e.what(),
                             std::current_exception());
  }
}

// ---- text stream

host::AsyncGenerator<std::string> GoogleADKAgent::_process_adk_events(
    host::AsyncGenerator<adk::Event> adk_event_iterator) {
  return host::make_generator<std::string>(
      [events = std::move(adk_event_iterator)](host::Yield<std::string> yield) mutable -> host::Task<> {
        while (std::optional<adk::Event> event = co_await events.next()) {
          if (!event->content || !event->content->parts) continue;
          for (const auto& part : *event->content->parts) {
            if (part.function_call) continue;
            if (!part.text || part.text->empty()) continue;
            std::string piece(host::strip(*part.text));
            if (!piece.empty()) co_await yield(std::move(piece));
          }
        }
      });
}

host::AsyncGenerator<host::Json> GoogleADKAgent::arun_stream(std::string query, host::JsonObject kwargs) {
  return host::make_generator<host::Json>([this, self = keep_alive(this), query = std::move(query),
                                           kwargs = std::move(kwargs)](host::Yield<host::Json> yield) -> host::Task<> {
    auto span = detail::trace_function("GoogleADKAgent.arun_stream");
    std::optional<RunEnvironment> env;
    detail::MadeUpSessionRelease release;
    std::optional<std::string> setup_error;
    try {
      std::optional<std::string> session_option = detail::adk_text_option(kwargs, "session_id");
      std::optional<std::string> user_option = detail::adk_text_option(kwargs, "user_id");
      std::optional<std::string> app_option = detail::adk_text_option(kwargs, "app_name");
      std::string prefix = "Streaming";
      RunEnvironment prepared =
          co_await _prepare_run_environment(query, session_option, std::move(user_option), app_option, std::move(prefix));
      release = detail::release_made_up_session(session_service, session_option, app_option, prepared.user_id,
                                                prepared.session_id);
      env = std::move(prepared);
    } catch (const host::ValueError& e) {
      setup_error = std::string("Error in streaming setup: ") + e.what();
    } catch (...) {
      setup_error = "Unexpected error in arun_stream setup: " + host::current_error_message();
    }
    if (setup_error) {
      google_adk_agent_runs_logger().error("{}", *setup_error);
      co_await yield(host::Json(*setup_error));
      co_return;
    }
    std::optional<std::string> run_error;
    try {
      host::AsyncGenerator<std::string> pieces =
          _process_adk_events(env->runner->run_async(env->user_id, env->session_id, env->user_message));
      while (std::optional<std::string> piece = co_await pieces.next()) co_await yield(host::Json(std::move(*piece)));
    } catch (...) {
      run_error = host::current_error_message();
    }
    if (run_error) {
      google_adk_agent_runs_logger().error("Error in streaming: {} (Session: {})", *run_error, env->session_id);
      co_await yield(host::Json("Error in streaming: " + *run_error));
    }
  });
}

}  // namespace tavren_agents::agent
