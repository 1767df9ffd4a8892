// The core library's logger manager: hands out named loggers of the host logging facility.
#pragma once

#include <string_view>

#include "host/logging.hpp"

namespace tavren_core {

class LoggerManager {
 public:
  LoggerManager() = default;
  // The logger of `name` (dotted), the same object on every call.
  host::Logger& get_logger(std::string_view name) const { return host::get_logger(name); }
};

}  // namespace tavren_core
