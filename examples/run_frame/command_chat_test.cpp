// The chat prompt: a line is taken trimmed of every kind of white space, so a blank line is seen
// as blank and a command as the command.
#include "examples/run_frame/command_chat.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

namespace tavren_agents::examples::run_frame {
namespace {

// Standard input reads `input` and standard output is collected while the object lives.
class RedirectedConsole {
 public:
  explicit RedirectedConsole(std::string input)
      : input_(std::move(input)), old_in_(std::cin.rdbuf(input_.rdbuf())), old_out_(std::cout.rdbuf(output_.rdbuf())) {}
  ~RedirectedConsole() {
    std::cin.rdbuf(old_in_);
    std::cin.clear();
    std::cout.rdbuf(old_out_);
  }
  std::string output() const { return output_.str(); }

 private:
  std::istringstream input_;
  std::ostringstream output_;
  std::streambuf* old_in_;
  std::streambuf* old_out_;
};

TEST(CommandChat, PromptedLineIsTrimmedOfEveryWhiteSpace) {
  struct Case {
    const char* name;
    std::string line;
    std::string expected;
  };
  const Case cases[] = {
      {"ascii blanks", " \t hello \r", "hello"},
      {"no-break spaces only", "\u00a0\u00a0", ""},
      {"ideographic space only", "\u3000", ""},
      {"command before a no-break space", "/exit\u00a0", "/exit"},
      {"inner white space stays", "\u2003a\u00a0b\u3000", "a\u00a0b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RedirectedConsole console(c.line + "\n");
    EXPECT_EQ(read_prompted_line("> "), c.expected);
    EXPECT_EQ(console.output(), "> ");
  }
  RedirectedConsole ended("");
  EXPECT_THROW(read_prompted_line("> "), EOFError);
}

}  // namespace
}  // namespace tavren_agents::examples::run_frame
