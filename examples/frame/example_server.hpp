// The frame every example A2A server follows: a command line with --host and --port, the start
// log line, the agent card, the agent served through to_a2a, and an HTTP server that runs until
// SIGINT or SIGTERM.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/a2a/agent_card.hpp"

namespace host {
class Logger;
}
namespace tavren_agents::agent {
class BaseAgent;
}

namespace tavren_agents::examples::frame {

struct ServerCommandLine {
  std::string host = "127.0.0.1";
  int port = 0;
};

// --host HOST and --port PORT (an integer from 0 to 65535). Prints the usage (with `help` on
// --help) and answers nothing on a bad command line; the caller then exits with `exit_code`.
std::optional<ServerCommandLine> parse_server_command_line(int argc, char** argv, std::string_view program,
                                                           std::string_view help, int default_port, int& exit_code);

// What differs from server to server in its card.
struct CardSpec {
  std::string name;
  std::string description;
  std::vector<::a2a::AgentSkill> skills;
  std::vector<std::string> tags;
};

// The card of the weather servers: skill "weather" (Weather Lookup) and the tag "weather".
CardSpec weather_card_spec(std::string name, std::string description);

// The card for `spec` at http://<host>:<port>: version 1.0.0, text in and out, streaming.
::a2a::AgentCard make_agent_card(const CardSpec& spec, const ServerCommandLine& command_line);

// Logs the start line, builds the card and the agent, serves it until a stop signal and answers
// the exit status. Errors end the program with their report, as nothing here catches them.
int run_example_server(host::Logger& logger, const CardSpec& spec, const ServerCommandLine& command_line,
                       const std::function<std::shared_ptr<agent::BaseAgent>()>& build_agent);

}  // namespace tavren_agents::examples::frame
