// Checkpointers keep a thread's graph state between runs. A checkpoint holds the JSON channel
// values; live objects are supplied afresh by each run's input.
//
// Threads: InMemorySaver may be shared by every run of an agent on any thread: its map is
// guarded, and aget hands out a copy. Two runs of one thread id at once each write their own
// latest checkpoint; the later write wins.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"

namespace langgraph {

struct Checkpoint {
  std::string id;
  host::JsonObject values;
  std::int64_t step = 0;  // super-steps of the run that wrote it (0: its input)
};

class BaseCheckpointSaver {
 public:
  virtual ~BaseCheckpointSaver() = default;
  // The latest checkpoint of a thread, if any.
  virtual host::Task<std::optional<Checkpoint>> aget(std::string thread_id) = 0;
  virtual host::Task<> aput(std::string thread_id, Checkpoint checkpoint) = 0;
};

// Keeps the latest checkpoint of every thread in memory.
class InMemorySaver : public BaseCheckpointSaver {
 public:
  host::Task<std::optional<Checkpoint>> aget(std::string thread_id) override;
  host::Task<> aput(std::string thread_id, Checkpoint checkpoint) override;

  std::optional<Checkpoint> get(const std::string& thread_id) const;
  void put(const std::string& thread_id, Checkpoint checkpoint);
  bool delete_thread(const std::string& thread_id);
  std::vector<std::string> thread_ids() const;

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::string, Checkpoint> latest_;
};

using MemorySaver = InMemorySaver;

}  // namespace langgraph
