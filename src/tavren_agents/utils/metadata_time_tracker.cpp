/*
 * Follows the times in a stream of responses and supplies one where the final response lacks it. A
 * response with metadata first updates the last seen time and the step total and is only then
 * tested for being final, so its own time takes part before anything is written. Both figures last
 * as long as the object and are not reset, so a second stream needs a new tracker.
 */
#include "tavren_agents/utils/metadata_time_tracker.hpp"

#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "host/unicode.hpp"
#include "tavren_agents/utils/logger_manager.hpp"
#include "tavren_agents/utils/metadata_vocabulary.hpp"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <optional>

namespace tavren_agents::utils {
namespace {

// The test attaches its handler under this same logger name, so the two must change together.
host::Logger& metadata_time_tracker_logger() {
  static host::Logger& instance = LoggerManager::instance().get_logger("tavren_agents.utils.metadata_helper");
  return instance;
}

std::optional<double> number_of(const host::Json& value) {
  if (value.is_number()) return value.to_number<double>();
  return std::nullopt;
}

// A number, or a text holding a decimal floating-point number (blanks around it allowed).
std::optional<double> float_of(const host::Json& value) {
  if (auto number = number_of(value)) return number;
  if (!value.is_string()) return std::nullopt;
  const std::string text(host::strip(value.get_string()));
  // strtod would read "0x10" as 16, so a text with an x is refused. An empty text must go too: the
  // parse would end where it began, at the text's end, and pass the check below as 0.
  if (text.empty() || text.find_first_of("xX") != std::string::npos) return std::nullopt;
  // Read in the "C" locale whatever locale the process set: under a locale with a decimal comma
  // "2.5" would otherwise read as 2.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  char* end = nullptr;
  const double parsed = ::strtod_l(text.c_str(), &end, c_locale);
  // The whole text must be used up: "2.5s" stops at the s and gives nothing, not 2.5.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return parsed;
}

bool text_equals(const host::JsonObject& object, std::string_view key, std::string_view expected) {
  const auto* value = object.if_contains(key);
  return value && value->is_string() && value->get_string() == expected;
}

}  // namespace

bool MetadataTimeTracker::_should_skip_metadata_update(const host::JsonObject* response) {
  return !response || !response->contains("metadata");
}

void MetadataTimeTracker::_track_response_time(const host::Json& metadata) noexcept {
  const auto* object = metadata.if_object();
  const auto* time = object ? object->if_contains(MetadataFieldKeys::TIME) : nullptr;
  if (!time) return;
  // Zero stays the mark of no time seen, so only a positive number replaces it; a time given as
  // text is left to the step total.
  if (auto t = number_of(*time); t && *t > 0) _last_seen_time = *t;
}

void MetadataTimeTracker::_accumulate_agent_step_time(const host::Json& metadata) noexcept {
  const auto* object = metadata.if_object();
  if (!object || !text_equals(*object, MetadataFieldKeys::KIND, Kind::AGENT_STEP) ||
      !text_equals(*object, MetadataFieldKeys::STATUS, Status::FINISHED))
    return;
  const auto* time = object->if_contains(MetadataFieldKeys::TIME);
  if (!time) return;  // adds 0.0
  if (auto t = float_of(*time)) _total_agent_step_time += *t;
}

bool MetadataTimeTracker::_is_final_response(const host::JsonObject& response, const host::Json& metadata) {
  const auto* final_flag = response.if_contains("final");
  // The flag is tested first, so metadata that is no map, null included, throws only for a
  // response marked final.
  if (!final_flag || !host::truthy(*final_flag)) return false;
  const auto* object = metadata.if_object();
  if (!object) throw host::AttributeError("response metadata is a " + std::string(host::py_str(metadata)) + ", not a map");
  return text_equals(*object, MetadataFieldKeys::KIND, Kind::FINAL_RESPONSE);
}

void MetadataTimeTracker::_set_final_response_time(host::Json& metadata) const {
  auto& object = metadata.as_object();
  const auto* current = object.if_contains(MetadataFieldKeys::TIME);
  // A missing time counts as 0.0 and a text as no number, and both lead to the write below; -2 is
  // kept, -1e-11 replaced.
  const std::optional<double> time = current ? number_of(*current) : std::optional<double>(0.0);
  if (time && std::fabs(*time) >= FLOAT_EPSILON) return;
  object[MetadataFieldKeys::TIME] = _last_seen_time > 0 ? _last_seen_time : _get_total_time();
}

host::JsonObject& MetadataTimeTracker::update_response_metadata(host::JsonObject& response) {
  try {
    if (_should_skip_metadata_update(&response)) return response;
    host::Json& metadata = response.at("metadata");
    _track_response_time(metadata);
    _accumulate_agent_step_time(metadata);
    if (_is_final_response(response, metadata)) _set_final_response_time(metadata);
  } catch (const std::exception& error) {
    metadata_time_tracker_logger().warning(std::string("Failed to update response metadata with time tracking: ") + error.what());
  }
  return response;
}

host::Json& MetadataTimeTracker::update_response_metadata(host::Json& response) {
  if (auto* object = response.if_object()) update_response_metadata(*object);
  return response;
}

}  // namespace tavren_agents::utils
