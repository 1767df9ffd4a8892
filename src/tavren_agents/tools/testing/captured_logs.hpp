// Keeps what one logger (the root logger by default) writes while the object lives, for tests.
// The logger's own level decides what is kept.
#pragma once

#include "host/logging.hpp"
#include "tavren_agents/utils/testing/log_capture.hpp"

namespace tavren_agents::tools::testing {

class CapturedLogs : public tavren_agents::utils::testing::LogCapture {
 public:
  explicit CapturedLogs(host::Logger& logger = host::root_logger())
      : tavren_agents::utils::testing::LogCapture(logger, tavren_agents::utils::testing::LogCaptureOptions{
                                                              .debug = false, .isolate = false}) {}
};

}  // namespace tavren_agents::tools::testing
