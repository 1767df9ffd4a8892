#include "platform/langgraph/checkpoint.hpp"

namespace langgraph {

std::optional<Checkpoint> InMemorySaver::get(const std::string& thread_id) const {
  std::lock_guard guard(lock_);
  auto it = latest_.find(thread_id);
  if (it == latest_.end()) return std::nullopt;
  return it->second;
}

void InMemorySaver::put(const std::string& thread_id, Checkpoint checkpoint) {
  std::lock_guard guard(lock_);
  latest_[thread_id] = std::move(checkpoint);
}

bool InMemorySaver::delete_thread(const std::string& thread_id) {
  std::lock_guard guard(lock_);
  return latest_.erase(thread_id) > 0;
}

std::vector<std::string> InMemorySaver::thread_ids() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> out;
  for (const auto& [id, cp] : latest_) out.push_back(id);
  return out;
}

host::Task<std::optional<Checkpoint>> InMemorySaver::aget(std::string thread_id) { co_return get(thread_id); }

host::Task<> InMemorySaver::aput(std::string thread_id, Checkpoint checkpoint) {
  put(thread_id, std::move(checkpoint));
  co_return;
}

}  // namespace langgraph
