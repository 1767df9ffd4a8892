// The tool calls an agent's tools node is running now, by the thread id of their run: what a
// server's stop names when a run holds it up (a tool that catches its cancellation and goes on).
//
//   const RunningToolCalls::Call running(calls, thread_id, "lookup");   // for the call's length
//   calls->of_thread(thread_id)                                           // {"lookup"}
//
// Thread-safe: the calls of runs on several threads (a server's io threads) enter and leave at
// once, and any thread may read (a server's stop reads on its own loop). The mutex is held only
// to add, remove or copy an entry.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tavren_agents::agent {

class RunningToolCalls {
  using Entries = std::multimap<std::string, std::string, std::less<>>;

 public:
  // One call, counted as running for as long as this lives.
  class Call {
   public:
    Call(std::shared_ptr<RunningToolCalls> calls, std::string thread_id, std::string tool_name);
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call();

   private:
    std::shared_ptr<RunningToolCalls> calls_;
    Entries::iterator entry_;
  };

  // The tool names of the calls running now in the run of `thread_id`, in the order they began.
  std::vector<std::string> of_thread(std::string_view thread_id) const;

 private:
  mutable std::mutex mutex_;
  Entries entries_;  // thread id -> tool name; a multimap keeps its iterators while others change
};

}  // namespace tavren_agents::agent
