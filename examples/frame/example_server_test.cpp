// The example servers' command line: both spellings of each option, and the errors.
#include "examples/frame/example_server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavren_agents::examples::frame {
namespace {

TEST(ServerCommandLineTest, OptionsWithASpaceOrAnEqualsSign) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;  // -1: parsed
    std::string host;
    int port;
  };
  // "--port=80x" fails because the whole text must be a number, and a lone "--port" because no
  // value follows. "--portal=1" is split into the option "--portal", which must match a whole
  // name, and "-p=1" is not split, lacking the two dashes. An empty host is accepted as it stands.
  const std::vector<Case> cases = {
      {{}, -1, "0.0.0.0", 8002},
      {{"--port", "9000"}, -1, "0.0.0.0", 9000},
      {{"--port=9000"}, -1, "0.0.0.0", 9000},
      {{"--host=127.0.0.1", "--port=0"}, -1, "127.0.0.1", 0},
      {{"--host", "::1", "--port=65535"}, -1, "::1", 65535},
      {{"--host="}, -1, "", 8002},
      {{"--port="}, 2, "", 0},
      {{"--port=80x"}, 2, "", 0},
      {{"--port=70000"}, 2, "", 0},
      {{"--port"}, 2, "", 0},
      {{"--portal=1"}, 2, "", 0},
      {{"-p=1"}, 2, "", 0},
      {{"--help"}, 0, "", 0},
  };
  ServerCommand command;
  command.program = "server";
  command.help = "A server.";
  command.default_port = 8002;
  // Differs from the default a ServerCommand starts with, so the cases without --host show that
  // this value is used.
  command.default_host = "0.0.0.0";
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> storage = {"server"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    // The pointers lead into the strings of `storage`, which must not grow from here on.
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    // The parser leaves this untouched on success, hence -1 for parsed.
    int exit_code = -1;
    auto parsed = parse_server_command_line(static_cast<int>(argv.size()), argv.data(), command, exit_code);
    EXPECT_EQ(exit_code, c.exit_code);
    ASSERT_EQ(parsed.has_value(), c.exit_code == -1);
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
}

}  // namespace
}  // namespace tavren_agents::examples::frame
