// Test helper: records what one named logger emits, at DEBUG and up, for as long as it lives.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/logging.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::utils::testing {

class LogCapture {
 public:
  explicit LogCapture(const std::string& logger_name)
      : logger_(LoggerManager::instance().get_logger(logger_name)),
        level_(logger_.level()),
        handler_(std::make_shared<host::CapturingHandler>()) {
    logger_.set_level(host::LogLevel::DEBUG);
    logger_.add_handler(handler_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    logger_.remove_handler(handler_);
    logger_.set_level(level_);
  }

  // Messages logged at exactly `level`, in order.
  std::vector<std::string> at(int level) const {
    std::vector<std::string> found;
    for (const auto& entry : handler_->entries())
      if (entry.record.levelno == level) found.push_back(entry.record.get_message());
    return found;
  }
  bool contains(int level, std::string_view text) const {
    for (const auto& message : at(level))
      if (message.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  host::Logger& logger_;
  int level_;
  std::shared_ptr<host::CapturingHandler> handler_;
};

}  // namespace tavren_agents::utils::testing
