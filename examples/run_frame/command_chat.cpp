/*
 * Reads trimmed lines at a chat prompt and builds the conversation as a JSON array of serialized
 * messages. The functions keep no state of their own: the caller owns the array, and
 * earlier_messages counts on the newest question having been appended already.
 */
#include "examples/run_frame/command_chat.hpp"

#include <iostream>

#include "host/pyformat.hpp"
#include "host/unicode.hpp"
#include "platform/langchain_core/messages.hpp"

namespace tavren_agents::examples::run_frame {

std::string read_prompted_line(std::string_view prompt) {
  std::cout << prompt << std::flush;
  std::string line;
  // A last line without a line break is still answered; the call after it finds nothing to read
  // and throws.
  if (!std::getline(std::cin, line)) throw EOFError();
  // Every white space, not only ASCII blanks: a line of no-break spaces is blank, and "/exit"
  // followed by one is the command.
  return std::string(host::strip(line));
}

std::string command_word(std::string_view line) { return host::to_lower(line); }

host::JsonArray start_history() {
  host::JsonArray history;
  history.push_back(langchain_core::SystemMessage(host::Json(CHAT_SYSTEM_PROMPT)).to_json());
  return history;
}

void append_human_message(host::JsonArray& history, const std::string& text) {
  history.push_back(langchain_core::HumanMessage(host::Json(std::string_view(text))).to_json());
}

void append_ai_message(host::JsonArray& history, const std::string& text) {
  history.push_back(langchain_core::AIMessage(host::Json(std::string_view(text))).to_json());
}

host::JsonArray earlier_messages(const host::JsonArray& history) {
  host::JsonArray earlier = history;
  // Works on the copy, so the caller's history keeps its newest message.
  if (!earlier.empty()) earlier.pop_back();
  return earlier;
}

std::string answer_content(const host::Json& result) {
  const host::JsonObject* map = result.if_object();
  const host::Json* output = map ? map->if_contains("output") : nullptr;
  // An empty "output" falls through to the text of the whole result, whereas output_text would
  // answer the empty string.
  if (output != nullptr && host::truthy(*output))
    return output->is_string() ? std::string(output->as_string()) : host::py_str(*output);
  return host::py_str(result);
}

}  // namespace tavren_agents::examples::run_frame
