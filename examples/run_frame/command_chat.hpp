// What the two command-line chats share: the prompt, the commands, the conversation history and
// the answer taken from a run's result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/errors.hpp"
#include "host/json.hpp"

namespace tavren_agents::examples::run_frame {

// The end of standard input at a prompt.
class EOFError : public host::Exception {
 public:
  EOFError() : host::Exception("EOF when reading a line") {}
  std::string_view kind() const noexcept override { return "EOFError"; }
};

inline constexpr std::string_view CHAT_SYSTEM_PROMPT = "You are a helpful assistant.";

// Shows `prompt` without a line break, reads one line and answers it trimmed of surrounding
// white space. EOFError at the end of input.
std::string read_prompted_line(std::string_view prompt);

// The line in lower case, for comparing it with a command.
std::string command_word(std::string_view line);

// The history every conversation starts with: the system message of CHAT_SYSTEM_PROMPT.
host::JsonArray start_history();
void append_human_message(host::JsonArray& history, const std::string& text);
void append_ai_message(host::JsonArray& history, const std::string& text);
// The history without its newest message: what goes beside the query as `messages`.
host::JsonArray earlier_messages(const host::JsonArray& history);

// The answer of a run: its "output" when that is a non-empty value, else the text form of the
// whole result.
std::string answer_content(const host::Json& result);

}  // namespace tavren_agents::examples::run_frame
