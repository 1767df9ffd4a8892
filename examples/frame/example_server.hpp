// The frame every example A2A server follows: a command line with --host and --port, the start
// log line, the agent card, the agent served through to_a2a, and an HTTP server that runs until
// SIGINT or SIGTERM.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "platform/a2a/agent_card.hpp"

namespace host {
class Logger;
}
namespace tavren_agents::agent {
class BaseAgent;
}

namespace tavren_agents::examples::frame {

struct ServerCommandLine {
  std::string host = "localhost";
  int port = 0;
  // --io-threads, an option of this frame beside --host and --port: a served agent answers on
  // every core by default, and this is how a user gives it fewer. Unset: the machine's cores.
  std::optional<unsigned> io_threads;
};

// What a server's command line offers: its name, help text and defaults.
struct ServerCommand {
  std::string_view program;
  std::string_view help;
  int default_port = 0;
  // The loopback host by its name (the HTTP server binds it as the loopback address); the card's
  // url and the start line carry it as given.
  std::string_view default_host = "localhost";
  std::string_view host_help = "Host to bind the server to.";
  std::string_view port_help = "Port to bind the server to.";
  // Whether it takes --io-threads (a server that answers on its loop alone does not).
  bool io_threads_option = true;
};

// --host HOST, --port PORT (an integer from 0 to 65535) and --io-threads N (at least 1), each also
// as --option=VALUE. On --help prints the usage with the help texts; on a bad command line the
// usage and one line that names the option, its value and what it takes. Either way it answers
// nothing, and the caller then exits with `exit_code` (0 and 2).
std::optional<ServerCommandLine> parse_server_command_line(int argc, char** argv, const ServerCommand& command,
                                                           int& exit_code);

// What differs from server to server in its card.
struct CardSpec {
  std::string name;
  std::string description;
  std::vector<::a2a::AgentSkill> skills;
  std::vector<std::string> tags;
  // Capabilities beside streaming (the stock server's "tools", say).
  host::JsonObject capabilities_extra;
  // Card fields the card record has no member for ("author", say), written after the tags.
  host::JsonObject card_extra;
};

::a2a::AgentSkill make_skill(std::string id, std::string name, std::string description,
                             std::vector<std::string> examples, std::vector<std::string> tags);

// The card of the weather servers: skill "weather" (Weather Lookup) and the tag "weather".
CardSpec weather_card_spec(std::string name, std::string description);

// The card for `spec` at http://<host>:<port>: version 1.0.0, text in and out, streaming.
::a2a::AgentCard make_agent_card(const CardSpec& spec, const ServerCommandLine& command_line);

// The log lines a server writes once its application exists, before it serves. The application
// runs in this system's own HTTP server, so the line names that server, the same in every
// example program.
struct ServeLogLines {
  std::string configured = "A2A application configured. Starting HTTP server...";
  std::vector<std::string> after;
};

// Takes over SIGINT and SIGTERM (host::StopSignals: whatever the process inherited, and before
// anything is printed; a server program has taken them at its very start already, see
// examples/serving, and this nests in that), logs the start line (with the options as given),
// builds the agent, binds, builds the card with the port bound (the one the system chose for port
// 0), serves until a stop signal (one that came during the start-up included) and answers the
// exit status. Errors end the program with their report, as nothing here catches them.
int run_example_server(host::Logger& logger, const CardSpec& spec, const ServerCommandLine& command_line,
                       const std::function<std::shared_ptr<agent::BaseAgent>()>& build_agent,
                       const ServeLogLines& log_lines = {});

// The logger of an example program: "tavren_agents.examples.<program>".
host::Logger& example_logger(std::string_view program);

// The whole of a server's main: parses the command line (exiting on a bad one) and runs the frame
// with the program's logger.
int example_server_main(int argc, char** argv, const ServerCommand& command, const CardSpec& spec,
                        const std::function<std::shared_ptr<agent::BaseAgent>()>& build_agent,
                        const ServeLogLines& log_lines = {});

// The ".env" file nearest to the working directory, loaded into the environment; variables that
// are already set keep their values.
void load_env_file_keeping_environment();

}  // namespace tavren_agents::examples::frame
