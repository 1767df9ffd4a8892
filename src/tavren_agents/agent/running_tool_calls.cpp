#include "tavren_agents/agent/running_tool_calls.hpp"

#include <utility>

namespace tavren_agents::agent {

RunningToolCalls::Call::Call(std::shared_ptr<RunningToolCalls> calls, std::string thread_id, std::string tool_name)
    : calls_(std::move(calls)) {
  const std::lock_guard lock(calls_->mutex_);
  // Among equal keys a multimap inserts at the end: a thread's calls stay in the order they began.
  entry_ = calls_->entries_.emplace(std::move(thread_id), std::move(tool_name));
}

RunningToolCalls::Call::~Call() {
  const std::lock_guard lock(calls_->mutex_);
  calls_->entries_.erase(entry_);
}

std::vector<std::string> RunningToolCalls::of_thread(std::string_view thread_id) const {
  std::vector<std::string> names;
  const std::lock_guard lock(mutex_);
  auto [first, last] = entries_.equal_range(thread_id);
  for (auto it = first; it != last; ++it) names.push_back(it->second);
  return names;
}

}  // namespace tavren_agents::agent
