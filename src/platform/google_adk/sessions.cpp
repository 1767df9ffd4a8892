#include "platform/google_adk/sessions.hpp"

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/timefmt.hpp"

namespace google_adk {

host::JsonObject State::to_dict() const {
  host::JsonObject out = value_;
  for (const auto& entry : delta_) out[entry.key()] = entry.value();
  return out;
}

Session::Session(std::string id_, std::string app_name_, std::string user_id_, host::JsonObject state)
    : id(std::move(id_)),
      app_name(std::move(app_name_)),
      user_id(std::move(user_id_)),
      state_(std::move(state)),
      last_update_time_(host::now_seconds()) {}

host::JsonObject Session::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

std::vector<Event> Session::events() const {
  std::lock_guard guard(lock_);
  return events_;
}

std::size_t Session::event_count() const {
  std::lock_guard guard(lock_);
  return events_.size();
}

double Session::last_update_time() const {
  std::lock_guard guard(lock_);
  return last_update_time_;
}

void InMemorySessionService::touch(const Entry& entry) const { used_.splice(used_.begin(), used_, entry.place); }

void InMemorySessionService::evict_past_bound() {
  if (!max_sessions_) return;
  while (sessions_.size() > *max_sessions_) {
    sessions_.erase(used_.back());
    used_.pop_back();
  }
}

SessionPtr InMemorySessionService::create_session(const std::string& app_name, const std::string& user_id,
                                                   std::optional<host::JsonObject> state,
                                                   std::optional<std::string> session_id) {
  std::string id = session_id && !session_id->empty() ? *session_id : host::uuid4();
  std::lock_guard guard(lock_);
  Key key{app_name, user_id, id};
  if (auto found = sessions_.find(key); found != sessions_.end()) {
    touch(found->second);
    if (state) {
      std::lock_guard session_guard(found->second.session->lock_);
      for (const auto& entry : *state) found->second.session->state_[entry.key()] = entry.value();
    }
    return found->second.session;
  }
  auto session = std::make_shared<Session>(id, app_name, user_id, state.value_or(host::JsonObject{}));
  used_.push_front(key);
  sessions_.emplace(std::move(key), Entry{session, used_.begin()});
  evict_past_bound();
  return session;
}

SessionPtr InMemorySessionService::get_session(const std::string& app_name, const std::string& user_id,
                                               const std::string& session_id) const {
  std::lock_guard guard(lock_);
  auto found = sessions_.find(Key{app_name, user_id, session_id});
  if (found == sessions_.end()) return nullptr;
  touch(found->second);
  return found->second.session;
}

std::vector<SessionPtr> InMemorySessionService::list_sessions(const std::string& app_name,
                                                              const std::string& user_id) const {
  std::lock_guard guard(lock_);
  std::vector<SessionPtr> out;
  for (const auto& [key, entry] : sessions_) {
    if (std::get<0>(key) == app_name && std::get<1>(key) == user_id) out.push_back(entry.session);
  }
  return out;
}

void InMemorySessionService::delete_session(const std::string& app_name, const std::string& user_id,
                                            const std::string& session_id) {
  std::lock_guard guard(lock_);
  auto found = sessions_.find(Key{app_name, user_id, session_id});
  if (found == sessions_.end()) return;
  used_.erase(found->second.place);
  sessions_.erase(found);
}

const Event& InMemorySessionService::append_event(const SessionPtr& session, const Event& event) {
  if (!session) throw host::ValueError("append_event needs a session");
  if (event.partial) return event;
  {
    // The session is in use: it is the last to go past the bound (unless it has gone already).
    std::lock_guard guard(lock_);
    auto found = sessions_.find(Key{session->app_name, session->user_id, session->id});
    if (found != sessions_.end() && found->second.session == session) touch(found->second);
  }
  std::lock_guard guard(session->lock_);
  session->events_.push_back(event);
  session->last_update_time_ = event.timestamp;
  return event;
}

std::size_t InMemorySessionService::session_count() const {
  std::lock_guard guard(lock_);
  return sessions_.size();
}

}  // namespace google_adk
