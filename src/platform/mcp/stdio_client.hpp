// The stdio client transport: starts the server program and speaks newline-delimited JSON-RPC
// on its standard input and output. What the server writes on its standard error is passed on to
// ours; once the server has exited, its streams fail with host::ConnectionError naming the
// command, its exit status ("at once" when it never answered) and the end of its standard error.
// The connection is lost (is_lost) once the server has ended (its output then ends with what it
// holds, also while a child of the server holds it open), its output ends, or a write finds its
// input gone.
//
// A transport and its streams belong to the loop they were entered on: not for use from several
// threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/mcp/client_transport.hpp"

namespace mcp {

using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

struct StdioServerParameters {
  std::string command;
  std::vector<std::string> args;
  // Laid over the default environment; unset: the default environment alone.
  std::optional<EnvironmentList> env;
  std::optional<std::string> cwd;
  // Seconds the server gets to end by itself once its input is closed, and again after SIGTERM.
  double shutdown_grace = 2.0;
};

// The few variables of this process a server is started with (HOME, LOGNAME, PATH, SHELL, TERM,
// USER), so that secrets in the environment do not leak into every server process.
EnvironmentList default_environment();

std::unique_ptr<ClientTransport> stdio_client(StdioServerParameters parameters);

}  // namespace mcp
