// Shared by the MCP client core's tests: log capture and server-process bookkeeping.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/logging.hpp"
#include "platform/mcp/testing/self_server.hpp"
#include "platform/tavren_tools/mcp_configuration.hpp"
#include "tavren_agents/utils/logger_manager.hpp"
#include "tavren_agents/utils/testing/log_capture.hpp"

namespace tavren_agents::mcp::client::testing {

// Captures every record of the client core's loggers, debug included, while it lives; the records
// stay out of the loggers above.
class LogCapture : public tavren_agents::utils::testing::LogCapture {
 public:
  LogCapture()
      : tavren_agents::utils::testing::LogCapture("tavren_agents.mcp.client",
                                   tavren_agents::utils::testing::LogCaptureOptions{.debug = true, .isolate = true}) {}
  // Messages at exactly `level`.
  std::vector<std::string> messages(int level) const { return at(level); }
  std::vector<std::string> all() const { return tavren_agents::utils::testing::LogCapture::messages(); }
};

// A file the self-started servers write their process ids to.
class PidFile {
 public:
  explicit PidFile(const std::string& name)
      : path_((std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))).string()) {
    std::filesystem::remove(path_);
  }
  ~PidFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::ifstream in(path_);
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }

 private:
  std::string path_;
};

inline tavren_tools::MCPConfiguration config_of(const std::string& json) {
  return tavren_tools::MCPConfiguration::from_json(host::parse_json(json));
}

inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The configuration of a stdio server that is this test binary in `mode`.
inline tavren_tools::MCPConfiguration self_server_config(const std::string& mode, const PidFile& pids,
                                                         host::JsonObject extra = {}) {
  auto p = ::mcp::testing::self_server_parameters(mode, pids.path());
  host::JsonObject env;
  for (const auto& [name, value] : *p.env) env[name] = value;
  host::JsonObject config{{"command", p.command}, {"args", host::JsonArray{}}, {"env", env},
                          {"initial_retry_delay", 0.01}};
  for (const auto& member : extra) config[member.key()] = member.value();
  return tavren_tools::MCPConfiguration(config);
}

}  // namespace tavren_agents::mcp::client::testing
