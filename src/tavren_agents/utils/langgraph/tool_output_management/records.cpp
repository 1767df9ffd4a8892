#include "tavren_agents/utils/langgraph/tool_output_management/records.hpp"


#include "host/pyformat.hpp"
#include "host/unicode.hpp"
#include "tavren_agents/storage/providers/base.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::utils::langgraph::tool_output_management {

host::Logger& module_logger() {
  static host::Logger& instance =
      LoggerManager::instance().get_logger("tavren_agents.utils.langgraph.tool_output_management");
  return instance;
}

std::optional<std::string> match_reference(const std::string& value) {
  // TOOL_OUTPUT_REFERENCE_PATTERN, checked by hand rather than compiled per resolver: the pattern
  // is fixed and this small, and std::regex would cost a compilation for each tool call. The whole
  // value must be the prefix and 1 to 50 ASCII letters, digits, "_" or "-" (so a trailing line
  // feed makes it malformed).
  const std::string_view prefix = TOOL_OUTPUT_REFERENCE_PREFIX;
  if (!std::string_view(value).starts_with(prefix)) return std::nullopt;
  std::string call_id = value.substr(prefix.size());
  if (call_id.empty() || call_id.size() > 50) return std::nullopt;
  for (char c : call_id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '-';
    if (!allowed) return std::nullopt;
  }
  return call_id;
}

bool ToolOutput::is_expired(std::chrono::minutes max_age, Timestamp now) const {
  // Compared in the clock's own unit only within its range: a larger bound ("never expire", such as
  // INT32_MAX minutes) would overflow on the way and make every output count as expired.
  using Duration = std::chrono::system_clock::duration;
  static const auto longest = std::chrono::duration_cast<std::chrono::minutes>(Duration::max());
  static const auto shortest = std::chrono::duration_cast<std::chrono::minutes>(Duration::min());
  if (max_age >= longest) return false;
  if (max_age <= shortest) return true;
  return now - timestamp > std::chrono::duration_cast<Duration>(max_age);
}

std::string cut_text(std::string_view text, std::size_t max_length) {
  // The prefix alone is walked: a long text is not counted to its end.
  const std::string_view prefix = host::utf8_prefix(text, max_length);
  if (prefix.size() == text.size()) return std::string(text);
  return std::string(prefix) + "...";
}

namespace {

// The summary shows a preview of every listed output at each model call, under the manager's
// lock: a text (the common output) is cut where it stands, and any other value's text form is
// written only as far as its cut, not whole first.
std::string preview_of(const host::Json& value, std::size_t max_length) {
  if (value.is_string()) return cut_text(host::as_string_view(value), max_length);
  host::PyReprPrefix prefix = host::py_repr_prefix(value, max_length);
  if (prefix.cut) prefix.text += "...";
  return std::move(prefix.text);
}

}  // namespace

std::optional<std::string> ToolOutput::get_data_preview(std::size_t max_length, BaseStorageProvider* storage_provider,
                                                        const std::optional<std::string>& thread_id) const {
  if (data) return preview_of(*data, max_length);
  if (storage_provider == nullptr || !thread_id) return std::nullopt;
  // The provider may be one a user brings, and throw anything: every failure means no preview.
  try {
    const SharedJson stored = storage_provider->retrieve(storage::providers::make_storage_key(*thread_id, call_id));
    return preview_of(*stored, max_length);
  } catch (...) {
    return std::nullopt;
  }
}

ToolOutput ToolOutput::with_data(SharedJson new_data) const {
  ToolOutput copy = *this;
  copy.data = std::move(new_data);
  return copy;
}

ToolReferenceError::ToolReferenceError(std::string message, std::optional<std::string> reference,
                                       std::optional<std::string> call_id, std::optional<host::JsonObject> details)
    : host::Exception(std::move(message)),
      reference_(std::move(reference)),
      call_id_(std::move(call_id)),
      details_(details ? std::move(*details) : host::JsonObject{}) {}

std::string ToolReferenceError::to_string() const {
  std::string text = message();
  if (reference_ && !reference_->empty()) text += " | Reference: " + *reference_;
  if (call_id_ && !call_id_->empty()) text += " | Call ID: " + *call_id_;
  if (!details_.empty()) text += " | Details: " + host::py_repr(details_);
  return text;
}

}  // namespace tavren_agents::utils::langgraph::tool_output_management
