// Test helper: records what one named logger emits, at DEBUG and up, for as long as it lives.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/logging.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::utils::testing {

struct LogCaptureOptions {
  // Lower the logger to DEBUG while capturing; off, the logger's own level decides what is seen.
  bool debug = true;
  // Keep the records from the loggers above (and their console handlers) while capturing.
  bool isolate = false;
};

class LogCapture {
 public:
  explicit LogCapture(const std::string& logger_name)
      : LogCapture(LoggerManager::instance().get_logger(logger_name), LogCaptureOptions{}) {}
  LogCapture(const std::string& logger_name, LogCaptureOptions options)
      : LogCapture(LoggerManager::instance().get_logger(logger_name), options) {}
  LogCapture(host::Logger& logger, LogCaptureOptions options)
      : logger_(logger),
        options_(options),
        level_(logger_.level()),
        propagate_(logger_.propagate()),
        handler_(std::make_shared<host::CapturingHandler>()) {
    if (options_.debug) logger_.set_level(host::LogLevel::DEBUG);
    if (options_.isolate) logger_.set_propagate(false);
    logger_.add_handler(handler_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    logger_.remove_handler(handler_);
    if (options_.debug) logger_.set_level(level_);
    if (options_.isolate) logger_.set_propagate(propagate_);
  }

  std::vector<host::CapturingHandler::Entry> entries() const { return handler_->entries(); }
  // Every message, in order.
  std::vector<std::string> messages() const { return handler_->messages(); }
  // Messages logged at exactly `level`, in order.
  std::vector<std::string> at(int level) const {
    std::vector<std::string> found;
    for (const auto& entry : handler_->entries())
      if (entry.record.levelno == level) found.push_back(entry.record.get_message());
    return found;
  }
  // Messages logged at `level` or above, in order.
  std::vector<std::string> at_least(int level) const {
    std::vector<std::string> found;
    for (const auto& entry : handler_->entries())
      if (entry.record.levelno >= level) found.push_back(entry.record.get_message());
    return found;
  }
  // "LEVEL message" per record.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& entry : handler_->entries()) out.push_back(entry.record.levelname + " " + entry.record.msg);
    return out;
  }
  bool contains(std::string_view text) const { return count(text) > 0; }
  bool contains(int level, std::string_view text) const {
    for (const auto& message : at(level))
      if (message.find(text) != std::string::npos) return true;
    return false;
  }
  // Messages that hold `text`.
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& message : handler_->messages()) n += message.find(text) != std::string::npos;
    return n;
  }
  // The messages that hold `text`, in order.
  std::vector<std::string> messages_holding(std::string_view text) const {
    std::vector<std::string> found;
    for (const auto& message : handler_->messages())
      if (message.find(text) != std::string::npos) found.push_back(message);
    return found;
  }
  void clear() { handler_->clear(); }

 private:
  host::Logger& logger_;
  LogCaptureOptions options_;
  int level_;
  bool propagate_;
  std::shared_ptr<host::CapturingHandler> handler_;
};

}  // namespace tavren_agents::utils::testing
