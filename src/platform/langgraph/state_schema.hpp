// The declared state of a graph: its channels and how an update merges into each.
//
//   StateSchema schema("AgentState");
//   schema.channel("messages", add_messages)       // reducer: updates are merged in
//         .channel("metadata")                     // last value: an update replaces it
//         .object_channel("event_emitter")         // a live object, last value
//         .managed("is_last_step", IsLastStep);    // filled by the runtime at every step
//
// State values are JSON (checkpointed, streamed); object channels hold live objects beside them
// and are neither checkpointed nor streamed.
//
// Threads: a schema is fixed once its graph is compiled and is then only read, from any thread;
// its reducers must not keep state of their own.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <optional>

#include "host/json.hpp"

namespace langgraph {

using host::Json;
using host::JsonArray;
using host::JsonObject;

// Merges an update into a channel's value. The value is null before the first write.
class Reducer {
 public:
  using Binary = std::function<Json(const Json& current, const Json& update)>;
  using InPlace = std::function<void(Json& current, Json update)>;

  // From a plain function such as add_messages (which then runs in place, without copying the
  // conversation).
  Reducer(Json (*fn)(const Json&, const Json&));  // NOLINT: implicit on purpose
  static Reducer binary(Binary fn);
  static Reducer in_place(InPlace fn);

  void operator()(Json& current, Json update) const { apply_(current, std::move(update)); }

 private:
  explicit Reducer(InPlace fn) : apply_(std::move(fn)) {}
  InPlace apply_;
};

enum class ManagedValue {
  is_last_step,     // true on the last step the recursion limit allows
  remaining_steps,  // steps left, this one included (1 on the last allowed step)
};
inline constexpr ManagedValue IsLastStep = ManagedValue::is_last_step;
inline constexpr ManagedValue RemainingSteps = ManagedValue::remaining_steps;

enum class ChannelKind { last_value, reducer, object, managed };

struct Channel {
  std::string key;
  ChannelKind kind = ChannelKind::last_value;
  std::optional<Reducer> reducer;
  ManagedValue managed = ManagedValue::is_last_step;
};

class StateSchema {
 public:
  explicit StateSchema(std::string name = "State") : name_(std::move(name)) {}

  StateSchema& channel(std::string key);
  StateSchema& channel(std::string key, Reducer reducer);
  StateSchema& object_channel(std::string key);
  StateSchema& managed(std::string key, ManagedValue value);

  const std::string& name() const noexcept { return name_; }
  const std::vector<Channel>& channels() const noexcept { return channels_; }
  const Channel* find(std::string_view key) const noexcept;

 private:
  StateSchema& add(Channel channel);
  std::string name_;
  std::vector<Channel> channels_;
};

// The message reducer. Both sides are message lists in their JSON form (a single message, a text
// -- taken as a human message -- or a list of either is accepted on the right). Every message is
// brought to its exact JSON form and given an id when it has none; a message whose id is already
// in the conversation replaces that message in place, every other one is appended in order.
Json add_messages(const Json& left, const Json& right);
void add_messages_in_place(Json& current, Json update);

}  // namespace langgraph
