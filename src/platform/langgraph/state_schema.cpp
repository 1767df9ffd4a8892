#include "platform/langgraph/state_schema.hpp"

#include <pthread.h>

#include <atomic>

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "platform/langchain_core/messages.hpp"

namespace langgraph {

Reducer::Reducer(Json (*fn)(const Json&, const Json&)) {
  if (fn == &add_messages) {
    apply_ = &add_messages_in_place;
  } else {
    apply_ = [fn](Json& current, Json update) { current = fn(current, update); };
  }
}

Reducer Reducer::binary(Binary fn) {
  return Reducer(InPlace([fn = std::move(fn)](Json& current, Json update) { current = fn(current, update); }));
}

Reducer Reducer::in_place(InPlace fn) { return Reducer(std::move(fn)); }

StateSchema& StateSchema::add(Channel channel) {
  if (channel.key.empty()) throw host::ValueError("A state channel needs a name");
  if (find(channel.key)) throw host::ValueError("State channel '" + channel.key + "' is declared twice");
  channels_.push_back(std::move(channel));
  return *this;
}

StateSchema& StateSchema::channel(std::string key) { return add(Channel{std::move(key), ChannelKind::last_value, {}, {}}); }

StateSchema& StateSchema::channel(std::string key, Reducer reducer) {
  return add(Channel{std::move(key), ChannelKind::reducer, std::move(reducer), {}});
}

StateSchema& StateSchema::object_channel(std::string key) {
  return add(Channel{std::move(key), ChannelKind::object, {}, {}});
}

StateSchema& StateSchema::managed(std::string key, ManagedValue value) {
  return add(Channel{std::move(key), ChannelKind::managed, {}, value});
}

const Channel* StateSchema::find(std::string_view key) const noexcept {
  for (const auto& c : channels_)
    if (c.key == key) return &c;
  return nullptr;
}

namespace {

// Bumped in a forked child, whose pools must not repeat its parent's ids.
std::atomic<unsigned> fork_generation{0};

// A fresh message id: a random (version 4) UUID in its text form. A call of the system's random
// generator costs more than the rest of a merge, so each thread draws the bytes of many ids at
// once; a forked child draws anew.
std::string new_message_id() {
  constexpr std::size_t kIdBytes = 16;
  constexpr std::size_t kIdsPerDraw = 64;
  static const bool watching_forks = [] {
    ::pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)watching_forks;
  thread_local std::string pool;
  thread_local std::size_t used = 0;
  thread_local unsigned generation = 0;
  const unsigned now = fork_generation.load(std::memory_order_relaxed);
  if (used + kIdBytes > pool.size() || generation != now) {
    pool = host::random_bytes(kIdBytes * kIdsPerDraw);
    used = 0;
    generation = now;
  }
  std::string bytes = pool.substr(used, kIdBytes);
  used += kIdBytes;
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
  const std::string hex = host::hex_encode(bytes);
  std::string id;
  id.reserve(36);
  id.append(hex, 0, 8).append(1, '-').append(hex, 8, 4).append(1, '-').append(hex, 12, 4).append(1, '-');
  id.append(hex, 16, 4).append(1, '-').append(hex, 20, 12);
  return id;
}

// The exact JSON form of one message given in any accepted form.
JsonObject canonical_message(Json item) {
  if (item.is_object() && langchain_core::is_exact_message_json(item.get_object())) return std::move(item.get_object());
  if (item.is_string()) return langchain_core::HumanMessage(std::move(item)).to_json();
  return langchain_core::message_from_json(std::move(item))->to_json();
}

bool has_id(const JsonObject& message) {
  const Json* id = message.if_contains("id");
  return id && id->is_string() && !id->get_string().empty();
}

void ensure_id(JsonObject& message) {
  if (!has_id(message)) message["id"] = new_message_id();
}

}  // namespace

void add_messages_in_place(Json& current, Json update) {
  if (current.is_null()) current = JsonArray();
  if (current.is_object()) current = JsonArray{current};
  if (!current.is_array()) throw host::ValueError("The messages channel must hold a list of messages");
  JsonArray& left = current.get_array();
  for (Json& m : left) {
    if (!m.is_object() || !langchain_core::is_exact_message_json(m.get_object())) m = canonical_message(std::move(m));
    ensure_id(m.get_object());
  }

  JsonArray incoming;
  if (update.is_array())
    incoming = std::move(update.get_array());
  else if (!update.is_null())
    incoming.push_back(std::move(update));

  for (Json& item : incoming) {
    JsonObject message = canonical_message(std::move(item));
    if (!has_id(message)) {
      message["id"] = new_message_id();  // fresh id: cannot match an existing message
      left.emplace_back(std::move(message));
      continue;
    }
    std::string_view id = message.at("id").get_string();
    bool replaced = false;
    for (Json& existing : left) {
      const Json& eid = existing.get_object().at("id");
      if (eid.is_string() && eid.get_string() == id) {
        existing = std::move(message);
        replaced = true;
        break;
      }
    }
    if (!replaced) left.emplace_back(std::move(message));
  }
}

Json add_messages(const Json& left, const Json& right) {
  Json out = left;
  add_messages_in_place(out, right);
  return out;
}

}  // namespace langgraph
