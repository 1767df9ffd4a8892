// The library's one source of loggers and the process-wide logging switchboard.
//
// The manager takes over the root logger as a program that links it starts, before its main:
// the root's handlers are dropped, one standard-error handler with the JSON line formatter is
// attached, its level becomes INFO and it stops propagating. Whatever the program's main then adds
// to the root (an error reporter such as duvo_core's telemetry, add_handler, a handler of its own)
// stays, in whichever order it comes before or after the first logger. Modules take their logger
// with
//   static host::Logger& logger = LoggerManager::instance().get_logger("tavren_agents.x.y");
// on first use, through a function-local static, not at namespace scope, where it would depend on
// the unspecified order in which translation units initialise.
// Every get_logger call also installs the PII-masking filter of duvo_core on that logger.
// The setters are for the host application; the library itself never calls them. They may run
// while io threads log and on several threads at once, so the manager's state is guarded by a lock
// of its own beside the construction lock, and each change is one locked step.
// Threads: every operation may run on any thread.
//
// Text lines: every managed handler shares the one colouring formatter. JSON lines: handlers get a
// formatter that writes no raw colour codes, as a raw escape character makes a JSON line invalid:
// files and pipes get plain lines, terminals the colour codes written as JSON escapes.
#pragma once

#include "host/logging.hpp"
#include "tavren_agents/utils/log_formatters.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavren_agents::utils {

// The PII handler of duvo_core is linked into this build.
inline constexpr bool DUVO_CORE_AVAILABLE = true;

class LoggerManager {
 public:
  // The single instance, made as the program starts (see above) or at the first call before that.
  static LoggerManager& instance();

  LoggerManager(const LoggerManager&) = delete;
  LoggerManager& operator=(const LoggerManager&) = delete;

  // The root's child named `name` (the root logger for no name or an empty one), after asking
  // duvo_core to attach its PII masking to it.
  host::Logger& get_logger(std::optional<std::string_view> name = std::nullopt);
  void set_level(int level);
  // "standardized" (JSON lines) or "traditional" (text lines); host::ValueError otherwise.
  void set_output_format(std::string_view output_format);
  // Traditional mode only (host::ValueError otherwise).
  void set_log_format(std::string_view log_format);
  void set_date_format(std::string_view date_format);
  // Gives the handler the current formatter, attaches it to the root and keeps it in step with
  // every later format change.
  void add_handler(std::shared_ptr<host::Handler> handler);

  std::string output_format() const;
  // The current formatter, the one every managed handler carries, but for JSON lines written to a
  // terminal, which get the twin that escapes its colour codes.
  std::shared_ptr<host::Formatter> formatter() const;
  std::vector<std::shared_ptr<host::Handler>> handlers() const;

  void _init_duvo_logger(std::optional<std::string_view> logger_name = std::nullopt);

 private:
  LoggerManager() = default;
  void _initialize_root_logger();
  // Both install on every managed handler; the caller holds state_lock_.
  void install_json_formatters();
  void install_text_formatter(std::shared_ptr<host::Formatter> formatter);
  std::shared_ptr<host::Formatter> formatter_for(const host::Handler& handler) const;

  mutable std::mutex state_lock_;
  host::Logger* root_logger_ = nullptr;
  std::vector<std::shared_ptr<host::Handler>> handlers_;
  std::shared_ptr<host::Formatter> formatter_;
  // Set only while the format is JSON lines.
  std::shared_ptr<host::Formatter> terminal_json_formatter_;
  std::string output_format_ = "standardized";
};

namespace detail {
// What _init_duvo_logger calls; an empty function stands for a build without duvo_core.
using PiiHandlerSetup = std::function<void(std::optional<std::string_view> logger_name, bool pii_regex_process_enabled)>;
// Replaces the set-up (for tests) and returns the previous one.
PiiHandlerSetup replace_pii_handler_setup(PiiHandlerSetup setup);
}  // namespace detail

}  // namespace tavren_agents::utils
