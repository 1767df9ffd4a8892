#include "platform/google_adk/runner.hpp"

#include "host/errors.hpp"

namespace google_adk {

Runner::Runner(AgentPtr agent_, std::string app_name_, std::shared_ptr<InMemorySessionService> session_service_)
    : agent(std::move(agent_)), app_name(std::move(app_name_)), session_service(std::move(session_service_)) {
  if (!agent) throw host::ValueError("Runner needs an agent");
  if (!session_service) throw host::ValueError("Runner needs a session service");
}

host::AsyncGenerator<Event> Runner::run_async(std::string user_id, std::string session_id, genai::Content new_message,
                                              RunConfig run_config) {
  // The stream holds what it needs, so the runner may go before its reader is done.
  return host::make_generator<Event>([agent = agent, app = app_name, service = session_service,
                                      user_id = std::move(user_id), session_id = std::move(session_id),
                                      message = std::move(new_message),
                                      run_config](host::Yield<Event> yield) -> host::Task<> {
    SessionPtr session = service->get_session(app, user_id, session_id);
    if (!session) throw host::ValueError("Session not found: " + session_id);
    auto context = std::make_shared<InvocationContext>();
    context->invocation_id = new_invocation_context_id();
    context->agent = agent;
    context->session = session;
    context->session_service = service;
    context->user_content = message;
    context->run_config = run_config;
    Event user_event = Event::make("user", message, context->invocation_id);
    service->append_event(session, user_event);
    co_await yield.from(agent->run_async(context));
  });
}

}  // namespace google_adk
