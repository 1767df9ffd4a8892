// Callback managers of a tool run, as tool hooks receive them. Tools that take a run manager pass
// it on (a blocking hook gets the blocking form through get_sync()).
//
// Threads: the managers are fixed at construction and only read.
#pragma once

#include <memory>
#include <string>

namespace langchain_core {

class CallbackManagerForToolRun {
 public:
  explicit CallbackManagerForToolRun(std::string run_id = {}) : run_id_(std::move(run_id)) {}
  virtual ~CallbackManagerForToolRun() = default;
  const std::string& run_id() const noexcept { return run_id_; }

 private:
  std::string run_id_;
};

class AsyncCallbackManagerForToolRun {
 public:
  explicit AsyncCallbackManagerForToolRun(std::string run_id = {}) : run_id_(std::move(run_id)) {}
  virtual ~AsyncCallbackManagerForToolRun() = default;
  const std::string& run_id() const noexcept { return run_id_; }
  // The blocking form of this manager, for the same run.
  virtual std::shared_ptr<CallbackManagerForToolRun> get_sync() const {
    return std::make_shared<CallbackManagerForToolRun>(run_id_);
  }

 private:
  std::string run_id_;
};

}  // namespace langchain_core
