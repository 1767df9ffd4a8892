#include "platform/google_adk/events.hpp"

#include "host/codec.hpp"
#include "host/timefmt.hpp"

namespace google_adk {

std::string new_event_id() { return host::uuid4_hex().substr(0, 8); }

Event Event::make(std::string author, std::optional<genai::Content> content, std::string invocation_id) {
  Event event;
  event.id = new_event_id();
  event.invocation_id = std::move(invocation_id);
  event.author = std::move(author);
  event.content = std::move(content);
  event.timestamp = host::now_seconds();
  return event;
}

std::vector<genai::FunctionCall> Event::get_function_calls() const {
  std::vector<genai::FunctionCall> calls;
  if (!content || !content->parts) return calls;
  for (const auto& part : *content->parts) {
    if (part.function_call) calls.push_back(*part.function_call);
  }
  return calls;
}

std::vector<genai::FunctionResponse> Event::get_function_responses() const {
  std::vector<genai::FunctionResponse> responses;
  if (!content || !content->parts) return responses;
  for (const auto& part : *content->parts) {
    if (part.function_response) responses.push_back(*part.function_response);
  }
  return responses;
}

bool Event::is_final_response() const {
  if (actions.skip_summarization || (long_running_tool_ids && !long_running_tool_ids->empty())) return true;
  return get_function_calls().empty() && get_function_responses().empty() && !partial;
}

}  // namespace google_adk
