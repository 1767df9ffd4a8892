// Test helpers: environment variables set or unset for one scope, and the records a named logger
// writes during one scope.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/logging.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  // Sets the variable, or unsets it for nullopt.
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class LogCapture {
 public:
  explicit LogCapture(const std::string& logger_name)
      : logger_(utils::LoggerManager::instance().get_logger(logger_name)),
        old_level_(logger_.level()),
        handler_(std::make_shared<host::CapturingHandler>()) {
    logger_.set_level(host::LogLevel::DEBUG);
    logger_.add_handler(handler_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    logger_.remove_handler(handler_);
    logger_.set_level(old_level_);
  }

  std::vector<std::string> messages() const { return handler_->messages(); }
  // "LEVEL message" per record.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& entry : handler_->entries()) out.push_back(entry.record.levelname + " " + entry.record.msg);
    return out;
  }
  void clear() { handler_->clear(); }

 private:
  host::Logger& logger_;
  int old_level_;
  std::shared_ptr<host::CapturingHandler> handler_;
};

}  // namespace tavren_agents::testing
