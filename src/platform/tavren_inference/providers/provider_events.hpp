// How provider invokers report while they run: streamed pieces of the answer as "response"
// events, and (when output analytics are on) the call's details as one "data" event.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/tavren_core/event_emitter.hpp"

namespace tavren_inference::providers {

host::Task<> emit_response_chunk(tavren_core::EventEmitter* emitter, std::string_view text);
// {"output_analytics": {"model", "finish_reason", "usage", "duration"}}
host::Task<> emit_output_analytics(tavren_core::EventEmitter* emitter, bool enabled, host::JsonObject analytics);

// The "finish_reason" of the analytics: a provider's own words for an ordinary end of turn
// (`end_of_turn`) become "stop", so that every provider reads alike to the agents; any other
// reason (a length cut, a tool call, a filter) passes as the provider gave it.
std::string finish_reason_of(std::string reason, std::initializer_list<std::string_view> end_of_turn);

}  // namespace tavren_inference::providers
