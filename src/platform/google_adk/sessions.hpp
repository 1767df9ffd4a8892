// Sessions: one conversation of one user with one application, holding its events and a state
// map, kept by a session service. The in-memory service keeps them for its own life, or at most a
// bound of them, the session used least recently going first; its calls are plain (not awaited)
// and safe from any thread.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "host/json.hpp"
#include "platform/google_adk/events.hpp"

namespace google_adk {

// A session's state: the committed values and the changes of the step under way.
class State {
 public:
  State(host::JsonObject value, host::JsonObject delta) : value_(std::move(value)), delta_(std::move(delta)) {}
  // The values with the pending changes applied.
  host::JsonObject to_dict() const;

 private:
  host::JsonObject value_;
  host::JsonObject delta_;
};

class Session {
 public:
  Session(std::string id, std::string app_name, std::string user_id, host::JsonObject state);

  const std::string id;
  const std::string app_name;
  const std::string user_id;

  host::JsonObject state() const;
  // A copy of the events so far, in the order they were added.
  std::vector<Event> events() const;
  std::size_t event_count() const;
  double last_update_time() const;

 private:
  friend class InMemorySessionService;
  mutable std::mutex lock_;
  host::JsonObject state_;
  std::vector<Event> events_;
  double last_update_time_ = 0.0;
};

using SessionPtr = std::shared_ptr<Session>;

class InMemorySessionService {
 public:
  // Keeps every session.
  InMemorySessionService() = default;
  // Keeps at most `max_sessions` (at least one): a new session past the bound has the one used
  // least recently (created, found, or given an event) deleted. A run that holds that session
  // goes on with it; a later run under its id starts a new conversation.
  explicit InMemorySessionService(std::size_t max_sessions) : max_sessions_(max_sessions == 0 ? 1 : max_sessions) {}
  InMemorySessionService(const InMemorySessionService&) = delete;
  InMemorySessionService& operator=(const InMemorySessionService&) = delete;

  // A new session (an id is made when none is given). Asking again for a session id the service
  // already holds for that user and application returns the existing session, so that later
  // messages of one conversation see its history; a given state is merged into its state.
  SessionPtr create_session(const std::string& app_name, const std::string& user_id,
                            std::optional<host::JsonObject> state = std::nullopt,
                            std::optional<std::string> session_id = std::nullopt);
  // Null when there is none.
  SessionPtr get_session(const std::string& app_name, const std::string& user_id, const std::string& session_id) const;
  std::vector<SessionPtr> list_sessions(const std::string& app_name, const std::string& user_id) const;
  void delete_session(const std::string& app_name, const std::string& user_id, const std::string& session_id);
  // Adds the event to the session (a partial event is not kept) and returns it.
  const Event& append_event(const SessionPtr& session, const Event& event);

  std::size_t session_count() const;

 private:
  using Key = std::tuple<std::string, std::string, std::string>;  // app, user, session
  struct Entry {
    SessionPtr session;
    std::list<Key>::iterator place;  // in used_, most recently used first
  };
  // With lock_ held.
  void touch(const Entry& entry) const;
  void evict_past_bound();

  mutable std::mutex lock_;
  std::map<Key, Entry> sessions_;
  mutable std::list<Key> used_;
  std::optional<std::size_t> max_sessions_;
};

}  // namespace google_adk
