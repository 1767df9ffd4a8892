// Fills the "time" of a streamed call's final response when the response carries none.
#pragma once

#include "host/json.hpp"

namespace tavren_agents::utils {

// One per streamed call: every response passes through update_response_metadata, which remembers
// the latest positive "time" and sums the times of finished agent steps, and writes a time into
// a final response ("final" true, kind "final_response") whose own time is missing, not a number
// or below FLOAT_EPSILON in magnitude: the last positive time seen, else the agent-step total.
class MetadataTimeTracker {
 public:
  static constexpr double FLOAT_EPSILON = 1e-10;

  // Changes at most the response's metadata "time", in place, and returns the response. A failure
  // is logged as a warning and the response comes back unchanged.
  host::Json& update_response_metadata(host::Json& response);
  host::JsonObject& update_response_metadata(host::JsonObject& response);

  double _get_total_time() const noexcept { return _total_agent_step_time; }
  double last_seen_time() const noexcept { return _last_seen_time; }

 private:
  static bool _should_skip_metadata_update(const host::JsonObject* response);
  void _track_response_time(const host::Json& metadata) noexcept;
  void _accumulate_agent_step_time(const host::Json& metadata) noexcept;
  static bool _is_final_response(const host::JsonObject& response, const host::Json& metadata);
  void _set_final_response_time(host::Json& metadata) const;

  double _total_agent_step_time = 0.0;
  double _last_seen_time = 0.0;
};

}  // namespace tavren_agents::utils
