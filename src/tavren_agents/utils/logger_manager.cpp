#include "tavren_agents/utils/logger_manager.hpp"

#include "host/errors.hpp"
#include "platform/duvo_core/regex_pii_logger_handler.hpp"

namespace tavren_agents::utils {
namespace {

std::mutex& construction_lock() {
  static std::mutex lock;
  return lock;
}

std::mutex& pii_setup_lock() {
  static std::mutex lock;
  return lock;
}

detail::PiiHandlerSetup& pii_setup() {
  static detail::PiiHandlerSetup setup = [] {
    detail::PiiHandlerSetup fn;
    if constexpr (DUVO_CORE_AVAILABLE) fn = duvo_core::init_regex_pii_logging_handler;
    return fn;
  }();
  return setup;
}

bool writes_to_terminal(const host::Handler& handler) {
  const auto* stream = dynamic_cast<const host::StreamHandler*>(&handler);
  return stream && stream->is_tty();
}

}  // namespace

detail::PiiHandlerSetup detail::replace_pii_handler_setup(PiiHandlerSetup setup) {
  std::lock_guard guard(pii_setup_lock());
  std::swap(pii_setup(), setup);
  return setup;
}

// The root logger is taken over as the program starts, before its main runs: a handler the
// program adds there first thing (an error reporter, a handler of its own) would be dropped by a
// take-over at the first logger asked for, which comes later. Safe whatever the order in which
// translation units initialise: everything instance() reaches is made on first use.
[[maybe_unused]] const bool root_logger_taken_over_at_start = (LoggerManager::instance(), true);

LoggerManager& LoggerManager::instance() {
  static LoggerManager* instance = nullptr;
  std::lock_guard guard(construction_lock());
  if (!instance) {
    // Stored before the take-over, so a failing take-over is not repeated.
    instance = new LoggerManager();
    instance->_initialize_root_logger();
  }
  return *instance;
}

void LoggerManager::_initialize_root_logger() {
  std::lock_guard guard(state_lock_);
  root_logger_ = &host::root_logger();
  root_logger_->clear_handlers();
  auto handler = std::make_shared<host::StreamHandler>();
  handlers_ = {handler};
  install_json_formatters();
  root_logger_->add_handler(handler);
  root_logger_->set_level(host::LogLevel::INFO);
  root_logger_->set_propagate(false);
}

host::Logger& LoggerManager::get_logger(std::optional<std::string_view> name) {
  _init_duvo_logger(name);
  if (name && !name->empty()) return host::root_logger().get_child(*name);
  return host::root_logger();
}

void LoggerManager::_init_duvo_logger(std::optional<std::string_view> logger_name) {
  try {
    detail::PiiHandlerSetup setup;
    {
      std::lock_guard guard(pii_setup_lock());
      setup = pii_setup();
    }
    if (setup)
      setup(logger_name, true);
    else
      host::root_logger().error("Duvo_core is not available");
  } catch (const std::exception& error) {
    host::root_logger().error(std::string("Failed to initialize Regex PII logging handler: ") + error.what());
  }
}

void LoggerManager::set_level(int level) { host::root_logger().set_level(level); }

// Each format change checks the mode, installs its formatter and sets the mode in one locked
// step, so a change on another thread never sees the formatter of the other mode.
void LoggerManager::set_output_format(std::string_view output_format) {
  if (output_format != "standardized" && output_format != "traditional")
    throw host::ValueError("output_format must be either 'standardized' or 'traditional'");
  std::lock_guard guard(state_lock_);
  if (output_format == "standardized")
    install_json_formatters();
  else
    install_text_formatter(std::make_shared<ColoredFormatter>(DEFAULT_LOG_FORMAT, std::string(DEFAULT_DATE_FORMAT)));
  output_format_ = std::string(output_format);
}

void LoggerManager::set_log_format(std::string_view log_format) {
  std::lock_guard guard(state_lock_);
  if (output_format_ != "traditional")
    throw host::ValueError(
        "set_log_format is only available in traditional mode. Use set_output_format('traditional') first.");
  const auto& current = static_cast<const ColoredFormatter&>(*formatter_);
  install_text_formatter(std::make_shared<ColoredFormatter>(std::string(log_format), current.date_format()));
}

void LoggerManager::set_date_format(std::string_view date_format) {
  std::lock_guard guard(state_lock_);
  if (output_format_ != "traditional")
    throw host::ValueError(
        "set_date_format is only available in traditional mode. Use set_output_format('traditional') first.");
  const auto& current = static_cast<const ColoredFormatter&>(*formatter_);
  install_text_formatter(std::make_shared<ColoredFormatter>(current.log_format(), std::string(date_format)));
}

void LoggerManager::add_handler(std::shared_ptr<host::Handler> handler) {
  std::lock_guard guard(state_lock_);
  handler->set_formatter(formatter_for(*handler));
  root_logger_->add_handler(handler);
  handlers_.push_back(std::move(handler));
}

void LoggerManager::install_json_formatters() {
  formatter_ = std::make_shared<StandardizedFormatter>(JsonMessageColour::none);
  terminal_json_formatter_ = std::make_shared<StandardizedFormatter>(JsonMessageColour::escaped);
  for (const auto& handler : handlers_) handler->set_formatter(formatter_for(*handler));
}

void LoggerManager::install_text_formatter(std::shared_ptr<host::Formatter> formatter) {
  formatter_ = std::move(formatter);
  terminal_json_formatter_.reset();
  for (const auto& handler : handlers_) handler->set_formatter(formatter_);
}

std::shared_ptr<host::Formatter> LoggerManager::formatter_for(const host::Handler& handler) const {
  return terminal_json_formatter_ && writes_to_terminal(handler) ? terminal_json_formatter_ : formatter_;
}

std::string LoggerManager::output_format() const {
  std::lock_guard guard(state_lock_);
  return output_format_;
}

std::shared_ptr<host::Formatter> LoggerManager::formatter() const {
  std::lock_guard guard(state_lock_);
  return formatter_;
}

std::vector<std::shared_ptr<host::Handler>> LoggerManager::handlers() const {
  std::lock_guard guard(state_lock_);
  return handlers_;
}

}  // namespace tavren_agents::utils
