// Keeps what one logger (the root logger by default) writes while the object lives, for tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/logging.hpp"

namespace tavren_agents::tools::testing {

class CapturedLogs {
 public:
  explicit CapturedLogs(host::Logger& logger = host::root_logger())
      : logger_(logger), handler_(std::make_shared<host::CapturingHandler>()) {
    logger_.add_handler(handler_);
  }
  ~CapturedLogs() { logger_.remove_handler(handler_); }
  CapturedLogs(const CapturedLogs&) = delete;
  CapturedLogs& operator=(const CapturedLogs&) = delete;

  std::vector<std::string> messages() const { return handler_->messages(); }
  std::vector<host::CapturingHandler::Entry> entries() const { return handler_->entries(); }
  // "LEVEL message" per record.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& entry : handler_->entries()) out.push_back(entry.record.levelname + " " + entry.record.msg);
    return out;
  }
  void clear() { handler_->clear(); }

 private:
  host::Logger& logger_;
  std::shared_ptr<host::CapturingHandler> handler_;
};

}  // namespace tavren_agents::tools::testing
