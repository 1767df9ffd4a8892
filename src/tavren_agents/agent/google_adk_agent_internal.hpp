// Shared by the source files of the Google ADK agent.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/json.hpp"
#include "host/logging.hpp"
#include "platform/google_adk/sessions.hpp"

namespace tavren_agents::agent::detail {

// The logger "tavren_agents.agent.google_adk_agent".
host::Logger& google_adk_agent_logger();

// Whether the event carries content with at least one part.
inline bool has_parts(const google_adk::Event& event) {
  return event.content && event.content->parts && !event.content->parts->empty();
}

// A keyword option as text: absent, null and empty give none.
std::optional<std::string> adk_text_option(const host::JsonObject& kwargs, std::string_view key);

// Deletes, when it goes, the session of a stream whose id the stream made up: a stream never hands
// that id out, so no caller names it again to go on with the conversation, and kept it would hold
// its whole event history for as long as the agent lives. A session under an id the caller gave
// (a thread or context id) stays. arun keeps its sessions: its record hands the id out.
class MadeUpSessionRelease {
 public:
  MadeUpSessionRelease() = default;
  MadeUpSessionRelease(std::shared_ptr<::google_adk::InMemorySessionService> service, std::string app_name,
                       std::string user_id, std::string session_id)
      : service_(std::move(service)), key_{std::move(app_name), std::move(user_id), std::move(session_id)} {}
  ~MadeUpSessionRelease() {
    if (service_) service_->delete_session(key_[0], key_[1], key_[2]);
  }
  MadeUpSessionRelease(MadeUpSessionRelease&& other) noexcept
      : service_(std::move(other.service_)), key_(std::move(other.key_)) {}
  MadeUpSessionRelease& operator=(MadeUpSessionRelease&& other) noexcept {
    std::swap(service_, other.service_);
    std::swap(key_, other.key_);
    return *this;
  }

 private:
  std::shared_ptr<::google_adk::InMemorySessionService> service_;
  std::array<std::string, 3> key_;
};

// The release of a run's session: a guard that does nothing when `session_option` named one.
MadeUpSessionRelease release_made_up_session(const std::shared_ptr<::google_adk::InMemorySessionService>& service,
                                             const std::optional<std::string>& session_option,
                                             const std::optional<std::string>& app_option, const std::string& user_id,
                                             const std::string& session_id);

}  // namespace tavren_agents::agent::detail
