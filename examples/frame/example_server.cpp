#include "tavren_agents/agent/base_agent.hpp"
#include "examples/frame/example_server.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "examples/frame/example_program.hpp"
#include "host/logging.hpp"
#include "host/stop_signals.hpp"
#include "host/task.hpp"
#include "net/http_server.hpp"
#include "tavren_agents/utils/env_loader.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::examples::frame {

namespace {

void print_usage(std::FILE* out, const ServerCommand& command) {
  std::fprintf(out, "usage: %.*s [-h] [--host HOST] [--port PORT]%s\n", static_cast<int>(command.program.size()),
               command.program.data(), command.io_threads_option ? " [--io-threads N]" : "");
}

// A whole decimal number from `low` to `high`.
bool parse_count(const char* text, long low, long high, long& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return false;
  out = value;
  return true;
}

bool parse_port(const char* text, int& port) {
  long value = 0;
  if (!parse_count(text, 0, 65535, value)) return false;
  port = static_cast<int>(value);
  return true;
}

void print_help(const ServerCommand& command) {
  print_usage(stdout, command);
  const std::string host_default(command.default_host);
  std::printf("\n%.*s\n\noptions:\n  -h, --help   show this help message and exit\n", static_cast<int>(command.help.size()),
              command.help.data());
  std::printf("  --host HOST  %.*s (default: %s)\n", static_cast<int>(command.host_help.size()), command.host_help.data(),
              host_default.c_str());
  std::printf("  --port PORT  %.*s (default: %d)\n", static_cast<int>(command.port_help.size()), command.port_help.data(),
              command.default_port);
  if (command.io_threads_option)
    std::printf("  --io-threads N\n               Threads that answer requests (default: the machine's cores).\n");
}

bool parse_io_threads(const char* text, unsigned& threads) {
  long value = 0;
  if (!parse_count(text, 1, 1024, value)) return false;
  threads = static_cast<unsigned>(value);
  return true;
}

// Left as it is until the process ends. Once a server has stopped, what it holds is memory
// only: every task its store has kept (a million after a long run) and its agent's state.
// Freeing that piece by piece took seconds at the end of a long run, where the end of the
// process gives it back at once. (Kept reachable, so that a leak checker does not count it.)
void keep_until_exit(std::shared_ptr<void> stopped) {
  static auto* const kept = new std::vector<std::shared_ptr<void>>();
  kept->push_back(std::move(stopped));
}

// Binds first, so that the card advertises the port actually bound (the system chooses one for
// --port 0). The accept loop runs on this coroutine's loop, so no request is read before the
// routes are in place: they are added before the first suspension.
host::Task<void> serve(host::Logger& logger, const CardSpec& spec, ServerCommandLine command_line,
                       std::shared_ptr<agent::BaseAgent> served, const ServeLogLines& log_lines,
                       host::StopSignals& stop_signals) {
  auto executor = co_await boost::asio::this_coro::executor;
  const unsigned io_threads = command_line.io_threads.value_or(std::max(1u, std::thread::hardware_concurrency()));
  // A stop signal ends the process within about two seconds, whatever runs: the runs are
  // cancelled at once, and what has not ended by then is cut off.
  auto server = std::make_shared<net::HttpServer>(
      executor, net::ServerOptions{.shutdown_timeout = 2.0, .io_threads = io_threads});
  server->listen(command_line.host, static_cast<std::uint16_t>(command_line.port));
  ServerCommandLine bound = command_line;
  bound.port = server->port();
  agent::ToA2AOptions options;
  options.io_threads = io_threads;
  agent::A2AWebApplication app = served->to_a2a(make_agent_card(spec, bound), std::move(options));
  server->add_routes(std::move(app.routes));
  logger.info("{}", log_lines.configured);
  for (const auto& line : log_lines.after) logger.info("{}", line);
  co_await stop_signals.wait();
  // Stops accepting, ends every run (each stream with its final event), ends the io threads.
  co_await server->stop();
  keep_until_exit(std::move(server));
}

host::JsonArray json_texts(const std::vector<std::string>& texts) {
  host::JsonArray out;
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

}  // namespace

std::optional<ServerCommandLine> parse_server_command_line(int argc, char** argv, const ServerCommand& command,
                                                           int& exit_code) {
  ServerCommandLine out;
  out.host = std::string(command.default_host);
  out.port = command.default_port;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      print_help(command);
      exit_code = 0;
      return std::nullopt;
    }
    // "--port N" and "--port=N" alike.
    std::string_view option = arg;
    std::optional<std::string> attached;
    if (const auto equals = arg.find('='); arg.starts_with("--") && equals != std::string_view::npos) {
      option = arg.substr(0, equals);
      attached = std::string(arg.substr(equals + 1));
    }
    if (command.io_threads_option && option == "--io-threads" && (attached || i + 1 < argc)) {
      const char* value = attached ? attached->c_str() : argv[++i];
      unsigned threads = 0;
      if (!parse_io_threads(value, threads)) {
        print_usage(stderr, command);
        std::fprintf(stderr, "error: argument --io-threads: invalid value: '%s' (a count from 1 to 1024)\n", value);
        exit_code = 2;
        return std::nullopt;
      }
      out.io_threads = threads;
      continue;
    }
    if ((option == "--host" || option == "--port") && (attached || i + 1 < argc)) {
      const char* value = attached ? attached->c_str() : argv[++i];
      if (option == "--host") {
        out.host = value;
      } else if (!parse_port(value, out.port)) {
        print_usage(stderr, command);
        std::fprintf(stderr, "error: argument --port: invalid value: '%s' (a port from 0 to 65535)\n", value);
        exit_code = 2;
        return std::nullopt;
      }
      continue;
    }
    print_usage(stderr, command);
    std::fprintf(stderr, "error: unrecognized or incomplete argument: %s\n", argv[i]);
    exit_code = 2;
    return std::nullopt;
  }
  return out;
}

::a2a::AgentSkill make_skill(std::string id, std::string name, std::string description,
                             std::vector<std::string> examples, std::vector<std::string> tags) {
  ::a2a::AgentSkill skill;
  skill.id = std::move(id);
  skill.name = std::move(name);
  skill.description = std::move(description);
  skill.examples = std::move(examples);
  skill.tags = std::move(tags);
  return skill;
}

CardSpec weather_card_spec(std::string name, std::string description) {
  CardSpec spec;
  spec.name = std::move(name);
  spec.description = std::move(description);
  spec.skills = {make_skill("weather", "Weather Lookup", "Provides current weather information for cities.",
                            {"What's the weather in Tokyo?", "Get weather for London"}, {"weather"})};
  spec.tags = {"weather"};
  return spec;
}

::a2a::AgentCard make_agent_card(const CardSpec& spec, const ServerCommandLine& command_line) {
  ::a2a::AgentCard card;
  card.name = spec.name;
  card.description = spec.description;
  card.url = "http://" + command_line.host + ":" + std::to_string(command_line.port);
  card.version = "1.0.0";
  card.default_input_modes = {"text"};
  card.default_output_modes = {"text"};
  card.capabilities.streaming = true;
  for (const auto& [key, value] : spec.capabilities_extra) card.capabilities.extra[key] = value;
  card.skills = spec.skills;
  card.extra["tags"] = json_texts(spec.tags);
  for (const auto& [key, value] : spec.card_extra) card.extra[key] = value;
  return card;
}

int run_example_server(host::Logger& logger, const CardSpec& spec, const ServerCommandLine& command_line,
                       const std::function<std::shared_ptr<agent::BaseAgent>()>& build_agent,
                       const ServeLogLines& log_lines) {
  // Before the first line: a stop asked for from then on, while the agent is built included, ends
  // the server as soon as it serves, never by the signal's default action.
  host::StopSignals stop_signals;
  logger.info("Starting {} on http://{}:{}", spec.name, command_line.host, command_line.port);
  std::shared_ptr<agent::BaseAgent> served = build_agent();
  host::run_blocking(serve(logger, spec, command_line, std::move(served), log_lines, stop_signals));
  return 0;
}

host::Logger& example_logger(std::string_view program) {
  return utils::LoggerManager::instance().get_logger("tavren_agents.examples." + std::string(program));
}

int example_server_main(int argc, char** argv, const ServerCommand& command, const CardSpec& spec,
                        const std::function<std::shared_ptr<agent::BaseAgent>()>& build_agent,
                        const ServeLogLines& log_lines) {
  host::Logger& logger = example_logger(command.program);
  int exit_code = 0;
  const std::optional<ServerCommandLine> command_line = parse_server_command_line(argc, argv, command, exit_code);
  if (!command_line) return exit_code;
  return run_example_program([&] { run_example_server(logger, spec, *command_line, build_agent, log_lines); });
}

void load_env_file_keeping_environment() { utils::load_local_env(false); }

}  // namespace tavren_agents::examples::frame
