// Live objects that travel beside JSON data.
//
// Run configurations and graph states are JSON, so that they can be copied, logged and
// checkpointed; some entries are objects with behaviour instead (a tool-output manager, an event
// emitter). Those go into a LiveObjects slot under the same kind of key. A value is held in a
// std::any, normally as std::shared_ptr<T>, so copying the slot shares the objects.
//
// Threads: a LiveObjects slot is a value, not guarded: change it on one thread; the objects a
// copy shares must guard themselves.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace langchain_core {

class LiveObjects {
 public:
  // Stores `value` under `key`, replacing what was there. An empty std::any stores an explicit
  // "none": the key is present but holds no object.
  void set_any(std::string_view key, std::any value);
  template <class T>
  void set(std::string_view key, T value) {
    set_any(key, std::any(std::move(value)));
  }
  template <class T>
  void set_shared(std::string_view key, std::shared_ptr<T> value) {
    if (value)
      set_any(key, std::any(std::move(value)));
    else
      set_any(key, std::any());
  }

  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // The stored value, or nullptr when the key is absent.
  const std::any* find(std::string_view key) const noexcept;
  std::any* find(std::string_view key) noexcept;

  // The value as T, or nullptr when absent, none or of another type.
  template <class T>
  const T* get_if(std::string_view key) const noexcept {
    const std::any* v = find(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  template <class T>
  T* get_if(std::string_view key) noexcept {
    std::any* v = find(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  // The object stored as std::shared_ptr<T>, or null.
  template <class T>
  std::shared_ptr<T> get_shared(std::string_view key) const noexcept {
    const auto* p = get_if<std::shared_ptr<T>>(key);
    return p ? *p : nullptr;
  }

  bool erase(std::string_view key) noexcept;
  // Every entry of `other` replaces the entry of the same key here.
  void merge_from(const LiveObjects& other);

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  std::vector<std::string> keys() const;

 private:
  std::vector<std::pair<std::string, std::any>> entries_;
};

}  // namespace langchain_core
