#include "platform/tavren_inference/tool_call_ids.hpp"

#include <algorithm>

#include "host/codec.hpp"

namespace tavren_inference {

namespace {

constexpr std::string_view kMadeUpPrefix = "call_";
constexpr std::size_t kMadeUpHexDigits = 24;
constexpr std::size_t kDigestHexDigits = 8;

bool allowed_in_id(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_lower_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool keeps_tool_call_id_rules(std::string_view id) noexcept {
  return !id.empty() && id.size() <= MAX_TOOL_CALL_ID_LENGTH && std::all_of(id.begin(), id.end(), allowed_in_id);
}

std::string new_tool_call_id() { return std::string(kMadeUpPrefix) + host::random_hex(kMadeUpHexDigits / 2); }

bool is_made_up_tool_call_id(std::string_view id) noexcept {
  if (id.size() != kMadeUpPrefix.size() + kMadeUpHexDigits || !id.starts_with(kMadeUpPrefix)) return false;
  return std::all_of(id.begin() + kMadeUpPrefix.size(), id.end(), is_lower_hex);
}

std::string fit_tool_call_id(std::string_view id) {
  if (keeps_tool_call_id_rules(id)) return std::string(id);
  const std::size_t kept = std::min(id.size(), MAX_TOOL_CALL_ID_LENGTH - 1 - kDigestHexDigits);
  std::string fitted(id.substr(0, kept));
  std::replace_if(fitted.begin(), fitted.end(), [](char c) { return !allowed_in_id(c); }, '_');
  fitted += '_';
  fitted += host::sha256_hex(id).substr(0, kDigestHexDigits);
  return fitted;
}

}  // namespace tavren_inference
