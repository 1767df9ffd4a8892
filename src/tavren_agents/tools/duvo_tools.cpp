/*
 * Finds the generated tools of an app in a map that is filled on demand. A lookup scans the kept
 * entries and, on a miss, checks the app against the cached module list before it runs the
 * generator. Locks are taken in one order, the lookup mutex first and then the modules or the
 * entries mutex, and those two are never held together. Only non-empty tool lists are kept, so a
 * listed app whose generation failed is tried again on its next lookup.
 */
#include "tavren_agents/tools/duvo_tools.hpp"

#include <algorithm>

#include "host/logging.hpp"
#include "platform/duvo_connectors/tool_generator.hpp"
#include "tavren_agents/tools/constants.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::tools {

namespace {

host::Logger& duvo_tools_logger() {
  static host::Logger& instance = utils::LoggerManager::instance().get_logger("tavren_agents.tools.duvo_tools");
  return instance;
}

bool setting_given(const std::optional<std::string>& setting) { return setting && !setting->empty(); }

std::string attempt_text(int attempt, int attempts) {
  return std::to_string(attempt) + " / " + std::to_string(attempts);
}

}  // namespace

// Settings given at construction are used whole: a key missing there is not filled in from the
// constants.
DuvoPlatformSettings LazyDuvoToolsDict::resolved_settings() const {
  if (settings_) return *settings_;
  DuvoPlatformSettings settings;
  settings.api_base_url = DUVO_API_BASE_URL;
  settings.api_key = DUVO_API_KEY;
  settings.max_retries = DUVO_FETCH_MAX_RETRIES;
  return settings;
}

// Neither reads nor fills the cache, so each call asks the platform again.
std::vector<std::string> LazyDuvoToolsDict::get_duvo_modules_with_retry() {
  const DuvoPlatformSettings settings = resolved_settings();
  if (!setting_given(settings.api_base_url) || !setting_given(settings.api_key)) {
    duvo_tools_logger().warning("DUVO credentials missing (base_url or api_key); returning empty modules list");
    return {};
  }
  // Built outside the try, so an error from the constructor reaches the caller at once and uses up
  // no attempts.
  const duvo_connectors::DuvoConnector client(*settings.api_base_url, *settings.api_key, settings.connector_options);
  std::vector<std::string> modules;
  // Counts from 1 for the log text, as in "1 / 3". An empty list and an exception each use up one
  // attempt, and a maximum of 0 makes no request.
  for (int attempt = 1; attempt <= settings.max_retries; ++attempt) {
    try {
      modules = client.get_available_modules();
      if (!modules.empty()) return modules;
      duvo_tools_logger().warning("Failed to get DUVO available modules, retrying... (attempt " +
                       attempt_text(attempt, settings.max_retries) + ")");
    } catch (const std::exception& error) {
      host::LogOptions options;
      // Has to be taken inside the handler, where the exception is still current.
      options.exc_info = std::current_exception();
      duvo_tools_logger().error(options, "Exception when getting DUVO available modules (attempt " +
                                  attempt_text(attempt, settings.max_retries) + "): " + error.what());
    }
  }
  duvo_tools_logger().error("Failed to get DUVO available modules after maximum retries");
  return modules;
}

// The lock is held during the fetch, so callers that arrive together wait for one listing instead
// of each fetching their own.
std::vector<std::string> LazyDuvoToolsDict::get_duvo_modules() {
  std::lock_guard lock(modules_mutex_);
  // Tests whether a listing was stored, not whether it has names, so a stored empty list is
  // returned too.
  if (modules_cache_) return *modules_cache_;
  modules_cache_ = get_duvo_modules_with_retry();
  return *modules_cache_;
}

// Call it with lookup_mutex_ held: it appends without looking for an existing entry, and two runs
// at once could add the same app twice.
LazyDuvoToolsDict::ToolList LazyDuvoToolsDict::generate(const std::string& app) {
  const std::vector<std::string> modules = get_duvo_modules();
  if (std::find(modules.begin(), modules.end(), app) == modules.end()) return {};
  const DuvoPlatformSettings settings = resolved_settings();
  ToolList tools;
  for (int attempt = 1; attempt <= settings.max_retries; ++attempt) {
    try {
      // Built inside the try, unlike the client for the listing, so a constructor error here is
      // logged and costs one attempt.
      const duvo_connectors::DUVOConnectorToolGenerator generator(settings.api_base_url.value_or(""),
                                                                  settings.api_key.value_or(""), app,
                                                                  settings.connector_options);
      tools = generator.generate_tools();
      if (!tools.empty()) {
        // Locked for the append alone, so membership tests and `get` do not wait while tools are
        // being generated.
        std::lock_guard lock(entries_mutex_);
        entries_.emplace_back(app, tools);
        return tools;
      }
      duvo_tools_logger().warning("Failed to create DUVO tools, retrying... (attempt " +
                       attempt_text(attempt, settings.max_retries) + ")");
    } catch (const std::exception& error) {
      host::LogOptions options;
      options.exc_info = std::current_exception();
      duvo_tools_logger().error(options, "Exception when creating DUVO tools for app '" + app + "' (attempt " +
                                  attempt_text(attempt, settings.max_retries) + "): " + error.what());
    }
  }
  duvo_tools_logger().error("Failed to create DUVO tools after maximum retries");
  // Empty at this point, since a non-empty list has already returned.
  return tools;
}

LazyDuvoToolsDict::ToolList LazyDuvoToolsDict::operator[](const std::string& app) {
  // One lookup runs at a time, so a lookup of an app already kept also waits while another app is
  // being generated.
  std::lock_guard lookup(lookup_mutex_);
  {
    // The inner scope releases this mutex before generate() locks it again; std::mutex is not
    // recursive, and holding it would block for ever.
    std::lock_guard lock(entries_mutex_);
    for (const auto& [name, tools] : entries_)
      if (name == app) return tools;
  }
  return generate(app);
}

host::Task<LazyDuvoToolsDict::ToolList> LazyDuvoToolsDict::aget(std::string app) {
  // The name moves into the lambda, so the worker owns it and borrows only `this`.
  auto lookup = [this, app = std::move(app)]() { return (*this)[app]; };
  ToolList tools = co_await host::to_thread(std::move(lookup));
  co_return tools;
}

bool LazyDuvoToolsDict::contains(std::string_view app) const {
  std::lock_guard lock(entries_mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == app; });
}

LazyDuvoToolsDict::ToolList LazyDuvoToolsDict::get(std::string_view app) const { return get(app, ToolList()); }

// A miss returns the default and starts no generation, even for an app the platform lists.
LazyDuvoToolsDict::ToolList LazyDuvoToolsDict::get(std::string_view app, ToolList default_value) const {
  std::lock_guard lock(entries_mutex_);
  for (const auto& [name, tools] : entries_)
    if (name == app) return tools;
  return default_value;
}

// Names come in the order in which their tools were generated.
std::vector<std::string> LazyDuvoToolsDict::keys() const {
  std::lock_guard lock(entries_mutex_);
  std::vector<std::string> names;
  for (const auto& entry : entries_) names.push_back(entry.first);
  return names;
}

std::size_t LazyDuvoToolsDict::size() const {
  std::lock_guard lock(entries_mutex_);
  return entries_.size();
}

// Bypasses the shared map's cached listing and leaves it as it is, while the function below uses
// it.
std::vector<std::string> get_duvo_modules_with_retry() { return DUVO_AUTOMATED_TOOLS.get_duvo_modules_with_retry(); }
std::vector<std::string> get_duvo_modules() { return DUVO_AUTOMATED_TOOLS.get_duvo_modules(); }

}  // namespace tavren_agents::tools
