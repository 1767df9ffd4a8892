// The tools that the connector platform generates for one of its apps ("github", "twitter", ...),
// fetched on first lookup and kept for the rest of the process.
//
//   std::vector<langchain_core::ToolPtr> tools = DUVO_AUTOMATED_TOOLS["twitter"];        // blocking
//   auto tools = co_await DUVO_AUTOMATED_TOOLS.aget("twitter");                          // on a loop
//
// A lookup of an app the map does not hold asks the platform which apps exist (once per process,
// DUVO_FETCH_MAX_RETRIES attempts) and, for a listed app, generates its tools (the same number of
// attempts); a non-empty list is kept. Failures are logged and give an empty list. The listing
// is kept whatever it holds: after an empty one (missing settings, or every attempt failed) each
// later lookup gives an empty list without asking the platform. Membership tests and `get` never
// generate.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/task.hpp"
#include "platform/duvo_connectors/connector.hpp"
#include "platform/langchain_core/base_tool.hpp"

namespace tavren_agents::tools {

inline const std::vector<std::string> DUVO_MODULES{"github", "twitter", "google", "google_drive", "google_mail",
                                                   "google_docs"};

// Where the tool sets come from; unset, the platform settings read at load.
struct DuvoPlatformSettings {
  std::optional<std::string> api_base_url;
  std::optional<std::string> api_key;
  int max_retries = 3;
  duvo_connectors::ConnectorOptions connector_options;
};

class LazyDuvoToolsDict {
 public:
  using ToolList = std::vector<langchain_core::ToolPtr>;

  LazyDuvoToolsDict() = default;
  explicit LazyDuvoToolsDict(DuvoPlatformSettings settings) : settings_(std::move(settings)) {}
  LazyDuvoToolsDict(const LazyDuvoToolsDict&) = delete;
  LazyDuvoToolsDict& operator=(const LazyDuvoToolsDict&) = delete;

  // The app's tools, generated when the map holds none. Blocking. An error making the platform
  // client (a base URL it refuses, say) reaches the caller; every other failure is logged.
  ToolList operator[](const std::string& app);
  // The same lookup with the blocking work on a worker thread; the map outlives it (a cancelled
  // wait leaves the worker running).
  host::Task<ToolList> aget(std::string app);

  bool contains(std::string_view app) const;
  ToolList get(std::string_view app) const;
  ToolList get(std::string_view app, ToolList default_value) const;
  std::vector<std::string> keys() const;
  std::size_t size() const;

  // The platform's app names, with the attempts; blocking.
  std::vector<std::string> get_duvo_modules_with_retry();
  // The app names, fetched on first call (an error then leaves nothing kept); blocking then.
  std::vector<std::string> get_duvo_modules();

 private:
  ToolList generate(const std::string& app);
  DuvoPlatformSettings resolved_settings() const;

  std::optional<DuvoPlatformSettings> settings_;
  // Held across a whole lookup, so that concurrent first lookups generate once.
  std::mutex lookup_mutex_;
  std::mutex modules_mutex_;
  mutable std::mutex entries_mutex_;
  std::vector<std::pair<std::string, ToolList>> entries_;
  std::optional<std::vector<std::string>> modules_cache_;
};

// The process's tool sets.
inline LazyDuvoToolsDict DUVO_AUTOMATED_TOOLS;

std::vector<std::string> get_duvo_modules_with_retry();
std::vector<std::string> get_duvo_modules();

}  // namespace tavren_agents::tools
