/*
 * Decides which call and result ids of a request must change, and hands back the id to send for
 * each position. A first pass over the messages looks for a broken or repeated id; if one turns
 * up, a second pass walks the messages in order, gives calls their ids and matches results to the
 * calls still open. Replacements are stored under message and content index, so lookups must use
 * the same message list, unchanged in order.
 */
#include "platform/tavren_inference/providers/request_call_ids.hpp"

#include <deque>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "platform/tavren_inference/tool_call_ids.hpp"

namespace tavren_inference::providers {

RequestCallIds::RequestCallIds(const std::vector<Message>& messages) {
  // Every call id of the request, once: the common request, whose ids keep the rules and none
  // repeats, is left as it is.
  std::unordered_set<std::string_view> given;
  bool renames = false;
  for (const Message& message : messages)
    for (const MessageContent& content : message.contents) {
      // The insert stands left of the || and so runs for every call, even once renames is true:
      // the second pass needs given complete.
      if (const auto* call = std::get_if<ToolCall>(&content))
        renames |= !given.insert(call->id).second || !keeps_tool_call_id_rules(call->id);
      else if (const auto* result = std::get_if<ToolResult>(&content))
        renames |= !keeps_tool_call_id_rules(result->id);
    }
  if (!renames) return;

  // The views point into the messages and into renamed_, whose values stay where they are.
  std::unordered_set<std::string_view> given_out;
  // Looks at later ids too: with calls x, x, x_2 the second x becomes x_3, so the last call can
  // keep x_2.
  const auto taken = [&](std::string_view id) { return given.contains(id) || given_out.contains(id); };
  // Per id, the request ids of the latest message's calls of that id that no result answered yet.
  std::unordered_map<std::string_view, std::deque<std::string_view>> open;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    std::unordered_map<std::string_view, std::deque<std::string_view>> made;
    const std::vector<MessageContent>& contents = messages[i].contents;
    for (std::size_t j = 0; j < contents.size(); ++j) {
      if (const auto* call = std::get_if<ToolCall>(&contents[j])) {
        std::string_view id = call->id;
        // Tests given_out rather than taken, because given already holds this call's own id and
        // would force a rename every time.
        if (!keeps_tool_call_id_rules(id) || given_out.contains(id))
          id = renamed_.insert_or_assign({i, j}, free_tool_call_id(call->id, taken)).first->second;
        given_out.insert(id);
        made[call->id].push_back(id);
      } else if (const auto* result = std::get_if<ToolResult>(&contents[j])) {
        const auto calls = open.find(result->id);
        if (calls == open.end() || calls->second.empty()) {
          if (!keeps_tool_call_id_rules(result->id)) renamed_.insert_or_assign({i, j}, fit_tool_call_id(result->id));
          continue;
        }
        if (calls->second.front() != result->id) renamed_.insert_or_assign({i, j}, std::string(calls->second.front()));
        calls->second.pop_front();
      }
    }
    // Merged only after the whole message, so a result cannot match a call beside it; the new
    // queue replaces older unanswered calls of that id.
    for (auto& [id, calls] : made) open.insert_or_assign(id, std::move(calls));
  }
}

const std::string& RequestCallIds::of(std::size_t message, std::size_t content, const std::string& given) const {
  if (renamed_.empty()) return given;
  const auto found = renamed_.find({message, content});
  return found == renamed_.end() ? given : found->second;
}

std::unordered_set<std::string> sent_tool_call_ids(const std::vector<Message>& messages) {
  const RequestCallIds ids(messages);
  std::unordered_set<std::string> sent;
  for (std::size_t i = 0; i < messages.size(); ++i)
    for (std::size_t j = 0; j < messages[i].contents.size(); ++j) {
      const MessageContent& content = messages[i].contents[j];
      if (const auto* call = std::get_if<ToolCall>(&content))
        sent.insert(ids.of(i, j, call->id));
      else if (const auto* result = std::get_if<ToolResult>(&content))
        sent.insert(ids.of(i, j, result->id));
    }
  return sent;
}

}  // namespace tavren_inference::providers
