// A map from thread id to a value that holds at most a fixed number of thread ids: when a new one
// would pass the bound, the thread id used least recently goes first. For per-thread state that
// outlives a stream (a served agent may give every task a thread id of its own).
//
// Threads: not guarded; its owner guards it.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace tavren_agents::agent {

template <typename Value>
class ThreadLruMap {
 public:
  explicit ThreadLruMap(std::size_t bound) : bound_(bound == 0 ? 1 : bound) {}

  // The entry of `thread_id`, made empty when there is none; it becomes the most recently used.
  Value& operator[](const std::string& thread_id) {
    if (Value* found = find(thread_id)) return *found;
    order_.push_front(thread_id);
    auto [it, inserted] = entries_.try_emplace(thread_id, Entry{Value{}, order_.begin()});
    (void)inserted;
    while (entries_.size() > bound_) {
      entries_.erase(order_.back());
      order_.pop_back();
    }
    return it->second.value;
  }

  // The entry of `thread_id`, now the most recently used; null when there is none.
  Value* find(const std::string& thread_id) {
    auto it = entries_.find(thread_id);
    if (it == entries_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second.place);
    return &it->second.value;
  }

  void erase(const std::string& thread_id) {
    auto it = entries_.find(thread_id);
    if (it == entries_.end()) return;
    order_.erase(it->second.place);
    entries_.erase(it);
  }

  void clear() noexcept {
    entries_.clear();
    order_.clear();
  }
  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  std::size_t bound() const noexcept { return bound_; }

 private:
  struct Entry {
    Value value;
    std::list<std::string>::iterator place;  // in order_, most recently used first
  };
  std::size_t bound_;
  std::list<std::string> order_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tavren_agents::agent
