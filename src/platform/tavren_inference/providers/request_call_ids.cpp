#include "platform/tavren_inference/providers/request_call_ids.hpp"

#include <deque>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "platform/tavren_inference/tool_call_ids.hpp"

namespace tavren_inference::providers {

RequestCallIds::RequestCallIds(const std::vector<Message>& messages) {
  // Every call id of the request, once: the common request repeats none and is left as it is.
  std::unordered_set<std::string_view> taken;
  bool repeats = false;
  for (const Message& message : messages)
    for (const MessageContent& content : message.contents)
      if (const auto* call = std::get_if<ToolCall>(&content)) repeats |= !taken.insert(call->id).second;
  if (!repeats) return;

  // The views point into the messages and into renamed_, whose values stay where they are.
  std::unordered_set<std::string_view> given_out;
  // Per id, the request ids of the latest message's calls of that id that no result answered yet.
  std::unordered_map<std::string_view, std::deque<std::string_view>> open;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    std::unordered_map<std::string_view, std::deque<std::string_view>> made;
    const std::vector<MessageContent>& contents = messages[i].contents;
    for (std::size_t j = 0; j < contents.size(); ++j) {
      if (const auto* call = std::get_if<ToolCall>(&contents[j])) {
        std::string_view id = call->id;
        if (!given_out.insert(id).second) {
          std::string fresh;
          for (std::size_t n = 2; fresh.empty() || taken.contains(fresh); ++n)
            fresh = fit_tool_call_id(call->id + "_" + std::to_string(n));
          id = renamed_.insert_or_assign({i, j}, std::move(fresh)).first->second;
          taken.insert(id);
          given_out.insert(id);
        }
        made[call->id].push_back(id);
      } else if (const auto* result = std::get_if<ToolResult>(&contents[j])) {
        const auto calls = open.find(result->id);
        if (calls == open.end() || calls->second.empty()) continue;
        if (calls->second.front() != result->id) renamed_.insert_or_assign({i, j}, std::string(calls->second.front()));
        calls->second.pop_front();
      }
    }
    for (auto& [id, calls] : made) open.insert_or_assign(id, std::move(calls));
  }
}

const std::string& RequestCallIds::of(std::size_t message, std::size_t content, const std::string& given) const {
  if (renamed_.empty()) return given;
  const auto found = renamed_.find({message, content});
  return found == renamed_.end() ? given : found->second;
}

}  // namespace tavren_inference::providers
