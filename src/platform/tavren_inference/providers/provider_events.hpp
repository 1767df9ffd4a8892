// How provider invokers report while they run: streamed pieces of the answer as "response"
// events, and (when output analytics are on) the call's details as one "data" event.
#pragma once

#include <string_view>

#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/tavren_core/event_emitter.hpp"

namespace tavren_inference::providers {

host::Task<> emit_response_chunk(tavren_core::EventEmitter* emitter, std::string_view text);
// {"output_analytics": {"model", "finish_reason", "usage", "duration"}}
host::Task<> emit_output_analytics(tavren_core::EventEmitter* emitter, bool enabled, host::JsonObject analytics);

}  // namespace tavren_inference::providers
