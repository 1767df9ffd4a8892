// What the served chaos benchmark's clients check and record: the replies of the weather agent's
// A2A server read as JSON-RPC, the tasks and events in them, the rules a task's stream keeps,
// and a tally of operations and violations by kind that client processes print and the driver
// adds up.
//
// A client process runs on one loop thread: nothing here is shared between threads.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "host/json.hpp"
#include "served_weather_processes.hpp"

namespace served_chaos {

inline constexpr std::int64_t kTaskNotCancelable = -32002;
using served_weather::kWeatherAnswer;

struct Tally {
  struct Operation {
    long long count = 0;
    long long violating = 0;
  };
  struct Violation {
    long long count = 0;
    std::string first;
  };
  std::map<std::string, Operation> operations;
  std::map<std::string, Violation> violations;
  std::map<std::string, long long> outcomes;  // what happened, for the figures
  long long tasks = 0;                        // runs accepted

  // "op <name>\t<count>\t<violating>", "violation <kind>\t<count>\t<first>", "outcome <name>\t<n>",
  // "tasks <n>", "end".
  void print() const;
  void merge_line(const std::string& line);
};

inline std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  if (text.size() > 300) text.resize(300);
  return text;
}

inline void Tally::print() const {
  for (const auto& [name, o] : operations)
    std::printf("op %s\t%lld\t%lld\n", name.c_str(), o.count, o.violating);
  for (const auto& [kind, v] : violations)
    std::printf("violation %s\t%lld\t%s\n", kind.c_str(), v.count, one_line(v.first).c_str());
  for (const auto& [name, n] : outcomes) std::printf("outcome %s\t%lld\n", name.c_str(), n);
  std::printf("tasks %lld\nend\n", tasks);
  std::fflush(stdout);
}

inline void Tally::merge_line(const std::string& line) {
  const auto space = line.find(' ');
  if (space == std::string::npos) return;
  const std::string word = line.substr(0, space);
  std::vector<std::string> fields;
  std::stringstream rest(line.substr(space + 1));
  for (std::string field; std::getline(rest, field, '\t');) fields.push_back(field);
  if (word == "tasks" && !fields.empty()) {
    tasks += std::stoll(fields[0]);
  } else if (word == "op" && fields.size() >= 3) {
    operations[fields[0]].count += std::stoll(fields[1]);
    operations[fields[0]].violating += std::stoll(fields[2]);
  } else if (word == "violation" && fields.size() >= 2) {
    Violation& v = violations[fields[0]];
    v.count += std::stoll(fields[1]);
    if (v.first.empty() && fields.size() >= 3) v.first = fields[2];
  } else if (word == "outcome" && fields.size() >= 2) {
    outcomes[fields[0]] += std::stoll(fields[1]);
  }
}

// One operation's record: it counts once, as violating if any of its checks failed.
class Check {
 public:
  Check(Tally& tally, std::string operation) : tally_(tally), operation_(std::move(operation)) {}
  Check(const Check&) = delete;
  Check& operator=(const Check&) = delete;
  ~Check() {
    Tally::Operation& o = tally_.operations[operation_];
    ++o.count;
    if (failed_) ++o.violating;
  }

  void fail(const std::string& kind, const std::string& detail) {
    Tally::Violation& v = tally_.violations[kind];
    if (!v.count) v.first = operation_ + ": " + detail;
    ++v.count;
    failed_ = true;
  }
  void note(const std::string& outcome) { ++tally_.outcomes[operation_ + ": " + outcome]; }
  void ran_tasks(long long n) { tally_.tasks += n; }

 private:
  Tally& tally_;
  std::string operation_;
  bool failed_ = false;
};

// ---- replies and tasks

struct Reply {
  host::JsonObject result;  // a result that is not an object stays empty
  bool is_error = false;
  std::int64_t code = 0;
  std::string message;
  std::string failure;  // what the request itself failed with, for requests that catch it

  std::string describe() const {
    if (!failure.empty()) return "a failure: " + failure;
    return is_error ? "error " + std::to_string(code) + " '" + message + "'" : "a result";
  }
};

inline Reply reply_of(std::string_view text) {
  host::JsonObject body = host::parse_json_object(text);
  Reply reply;
  if (const host::Json* error = host::find(body, "error"); error && error->is_object()) {
    reply.is_error = true;
    reply.code = host::get_int(error->as_object(), "code");
    reply.message = host::get_string(error->as_object(), "message");
  } else if (const host::Json* result = host::find(body, "result"); result && result->is_object()) {
    reply.result = result->as_object();
  }
  return reply;
}

// The member at the end of `keys`, through nested objects; null when a step is missing.
inline const host::Json* member(const host::JsonObject& object,
                                std::initializer_list<std::string_view> keys) {
  const host::JsonObject* at = &object;
  const host::Json* found = nullptr;
  for (std::string_view key : keys) {
    if (!at || !(found = host::find(*at, key))) return nullptr;
    at = found->if_object();
  }
  return found;
}

inline std::string string_at(const host::JsonObject& object,
                             std::initializer_list<std::string_view> keys) {
  const host::Json* found = member(object, keys);
  return found && found->is_string() ? std::string(found->as_string()) : std::string();
}

inline std::string state_of(const host::JsonObject& holder) {
  return string_at(holder, {"status", "state"});
}

inline bool is_terminal(const std::string& state) {
  return state == "completed" || state == "canceled" || state == "failed" || state == "rejected";
}

inline std::string text_of(const host::Json& holder) {
  std::string text;
  const host::JsonObject* object = holder.if_object();
  const host::Json* parts = object ? host::find(*object, "parts") : nullptr;
  if (parts && parts->is_array())
    for (const auto& part : parts->as_array())
      if (const auto* p = part.if_object()) text += host::get_string(*p, "text");
  return text;
}

inline const host::JsonArray& array_of(const host::JsonObject& object, std::string_view key) {
  static const host::JsonArray none;
  const host::Json* found = host::find(object, key);
  return found && found->is_array() ? found->as_array() : none;
}

inline bool has_answer(const host::JsonObject& task) {
  for (const auto& artifact : array_of(task, "artifacts"))
    if (text_of(artifact) == kWeatherAnswer) return true;
  return false;
}

// What is wrong with the history of a task of one message: more or fewer user messages than
// one, or a message of the agent twice (a second run would add its own).
inline std::string history_fault(const host::JsonObject& task) {
  int users = 0;
  std::unordered_set<std::string> agent_texts;
  for (const auto& entry : array_of(task, "history")) {
    const auto* message = entry.if_object();
    if (!message) continue;
    if (host::get_string(*message, "role") == "user") {
      ++users;
    } else if (!agent_texts.insert(text_of(entry)).second) {
      return "the agent's '" + text_of(entry) + "' twice in the history";
    }
  }
  if (users != 1) return std::to_string(users) + " user messages in the history";
  return {};
}

inline std::string task_summary(const host::JsonObject& task) {
  return "state '" + state_of(task) + "', " + std::to_string(array_of(task, "artifacts").size()) +
         " artifacts, " + std::to_string(array_of(task, "history").size()) + " history entries";
}

// The events of one task's stream (message/stream or tasks/resubscribe): each must be of that
// task, arrive once, and none may follow the end (a final status update, or a snapshot of a task
// that has ended). An event comes again when its status (state and time, or its message), its
// message or its artifact is one the stream has delivered already, in an event or in a snapshot.
class TaskEvents {
 public:
  TaskEvents(Check& check, std::string stream, std::string task_id)
      : check_(check), stream_(std::move(stream)), task_id_(std::move(task_id)) {}

  void take(const host::JsonObject& event) {
    const std::string kind = host::get_string(event, "kind");
    const std::string id = host::get_string(event, kind == "task" ? "id" : "taskId");
    const std::string context = host::get_string(event, "contextId");
    if (task_id_.empty()) task_id_ = id;
    if (context_id_.empty()) context_id_ = context;
    ++count_;
    if (id != task_id_ || context != context_id_) {
      check_.fail("event of another task", stream_ + " of task " + task_id_ + " delivered a " +
                                               kind + " of task " + id + " (context " + context +
                                               ")");
      return;
    }
    const std::string what = describe(event, kind);
    const bool again = seen_before(event, kind);
    if (ended_) {
      check_.fail(
          again ? "event delivered twice" : "event after the end",
          stream_ + " of task " + task_id_ + " went on after '" + state_ + "' with " + what);
      return;
    }
    if (again) {
      check_.fail("event delivered twice",
                  stream_ + " of task " + task_id_ + " delivered again " + what);
      return;
    }
    remember(event, kind);
  }

  const std::string& task_id() const { return task_id_; }
  bool ended() const { return ended_; }
  // The state the stream last told.
  const std::string& state() const { return state_; }
  bool answered() const { return answered_; }
  int count() const { return count_; }
  bool began_ended() const { return began_ended_; }

 private:
  static std::string status_key(const host::JsonObject& holder) {
    return string_at(holder, {"status", "state"}) + "@" +
           string_at(holder, {"status", "timestamp"});
  }
  static std::string status_message_id(const host::JsonObject& holder) {
    return string_at(holder, {"status", "message", "messageId"});
  }
  static std::string artifact_id(const host::JsonObject& event) {
    return string_at(event, {"artifact", "artifactId"});
  }

  std::string describe(const host::JsonObject& event, const std::string& kind) const {
    if (kind == "artifact-update") return "the artifact " + artifact_id(event);
    if (kind == "message") return "the message " + host::get_string(event, "messageId");
    return "a " + kind + " '" + state_of(event) + "' (" + status_key(event) + ")";
  }

  bool seen_before(const host::JsonObject& event, const std::string& kind) const {
    if (kind == "status-update") {
      const std::string message = status_message_id(event);
      return statuses_.count(status_key(event)) || (!message.empty() && messages_.count(message));
    }
    if (kind == "artifact-update")
      return !host::get_bool(event, "append") && artifacts_.count(artifact_id(event));
    if (kind == "message") return messages_.count(host::get_string(event, "messageId")) > 0;
    return false;
  }

  void remember(const host::JsonObject& event, const std::string& kind) {
    if (kind == "task") {
      if (count_ == 1) began_ended_ = is_terminal(state_of(event));
      statuses_.insert(status_key(event));
      if (std::string m = status_message_id(event); !m.empty()) messages_.insert(std::move(m));
      for (const auto& entry : array_of(event, "history"))
        if (const auto* message = entry.if_object())
          messages_.insert(host::get_string(*message, "messageId"));
      for (const auto& artifact : array_of(event, "artifacts")) {
        if (const auto* a = artifact.if_object())
          artifacts_.insert(host::get_string(*a, "artifactId"));
        answered_ = answered_ || text_of(artifact) == kWeatherAnswer;
      }
      state_ = state_of(event);
      ended_ = is_terminal(state_);
    } else if (kind == "status-update") {
      statuses_.insert(status_key(event));
      if (std::string m = status_message_id(event); !m.empty()) messages_.insert(std::move(m));
      state_ = state_of(event);
      ended_ = host::get_bool(event, "final");
    } else if (kind == "artifact-update") {
      artifacts_.insert(artifact_id(event));
      const host::Json* artifact = host::find(event, "artifact");
      answered_ = answered_ || (artifact && text_of(*artifact) == kWeatherAnswer);
    } else if (kind == "message") {
      messages_.insert(host::get_string(event, "messageId"));
    }
  }

  Check& check_;
  std::string stream_;
  std::string task_id_;
  std::string context_id_;
  std::string state_;
  bool ended_ = false;
  bool answered_ = false;
  bool began_ended_ = false;
  int count_ = 0;
  std::unordered_set<std::string> statuses_, messages_, artifacts_;
};

}  // namespace served_chaos
