// Records of the tool output store: its limits, one stored output, the arguments of one store,
// and the error of a malformed or dangling "$tool_output.<call_id>" reference.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "tavren_agents/storage/providers/base.hpp"

namespace host {
class Logger;
}

namespace tavren_agents::utils::langgraph::tool_output_management {

using storage::providers::BaseStorageProvider;
using storage::providers::SharedJson;
// The time of storing, in UTC (the system clock), not local wall-clock time: local time jumps
// at a change of offset, which would expire outputs early or keep them too long.
using Timestamp = std::chrono::system_clock::time_point;

inline constexpr std::size_t STRING_TRUNCATION_LENGTH = 100;
inline constexpr std::size_t MAX_TOOL_ARGS_DISPLAY = 5;
inline constexpr std::size_t DATA_PREVIEW_TRUNCATION_LENGTH = 150;
inline constexpr const char* TOOL_OUTPUT_REFERENCE_PREFIX = "$tool_output.";
inline constexpr const char* TOOL_OUTPUT_REFERENCE_PATTERN = R"(^\$tool_output\.([a-zA-Z0-9_-]{1,50})$)";

// The one logger of tool output management.
host::Logger& module_logger();

// The call id a whole value names as a reference, or nothing when the value is no valid reference.
std::optional<std::string> match_reference(const std::string& value);

struct ToolOutputConfig {
  std::int64_t max_stored_outputs = 100;
  std::int64_t max_age_minutes = 60;
  // Stores between expiry sweeps; 0 or less switches the sweeps off.
  std::int64_t cleanup_interval = 20;
  // Shared with the application, which then uses it under the manager's lock
  // (ToolOutputManager::lock()); absent means the manager makes its own in-memory provider.
  std::shared_ptr<BaseStorageProvider> storage_provider;
};

struct ToolOutput {
  std::string call_id;
  std::string tool_name;
  Timestamp timestamp;
  std::int64_t size_bytes = 0;
  host::JsonObject tool_args;
  // The output itself, shared with the storage provider that holds it (with the in-memory
  // provider the stored value itself); null in the metadata-only records the store keeps.
  SharedJson data;
  std::optional<std::string> data_description;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> agent_name;

  bool is_metadata_only() const noexcept { return data == nullptr; }
  // True when strictly more than `max_age` has passed since `timestamp`; any bound, however large.
  bool is_expired(std::chrono::minutes max_age,
                  Timestamp now = std::chrono::system_clock::now()) const;
  // The text form of the data cut to `max_length` characters plus "..."; read from the provider
  // under the output's key when the record holds no data. Absent when the record holds no data and
  // the provider or the thread id is absent, or when the read fails in any way (nothing logged).
  std::optional<std::string> get_data_preview(std::size_t max_length = 200,
                                              BaseStorageProvider* storage_provider = nullptr,
                                              const std::optional<std::string>& thread_id = std::nullopt) const;
  // A copy of the record holding `new_data`, which it shares; null makes it metadata-only.
  ToolOutput with_data(SharedJson new_data) const;
};

struct StoreOutputParams {
  std::string call_id;
  std::string tool_name;
  // Moved into the provider when the params are handed over as an rvalue.
  host::Json data;
  host::JsonObject tool_args;
  std::string thread_id;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> agent_name;
};

class ToolReferenceError : public host::Exception {
 public:
  explicit ToolReferenceError(std::string message, std::optional<std::string> reference = std::nullopt,
                              std::optional<std::string> call_id = std::nullopt,
                              std::optional<host::JsonObject> details = std::nullopt);
  std::string_view kind() const noexcept override { return "ToolReferenceError"; }

  const std::optional<std::string>& reference() const noexcept { return reference_; }
  const std::optional<std::string>& call_id() const noexcept { return call_id_; }
  const host::JsonObject& details() const noexcept { return details_; }
  // Message, "Reference: ...", "Call ID: ...", "Details: ..." joined with " | ", empty parts left out.
  std::string to_string() const;

 private:
  std::optional<std::string> reference_;
  std::optional<std::string> call_id_;
  host::JsonObject details_;
};

// The text form of a value cut to `max_length` characters, with "..." after a cut.
std::string cut_text(std::string_view text, std::size_t max_length);

}  // namespace tavren_agents::utils::langgraph::tool_output_management
