#include "tavren_agents/agent/base_agent.hpp"
// (the agent headers first: they name the SDK as a2a:: inside tavren_agents)
#include "examples/frame/example_server.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/logging.hpp"
#include "host/task.hpp"
#include "net/http_server.hpp"

namespace tavren_agents::examples::frame {

namespace {

void print_usage(std::FILE* out, std::string_view program) {
  std::fprintf(out, "usage: %.*s [--host HOST] [--port PORT]\n", static_cast<int>(program.size()), program.data());
}

bool parse_port(const char* text, int& port) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 65535) return false;
  port = static_cast<int>(value);
  return true;
}

host::Task<void> serve(std::vector<net::Route> routes, ServerCommandLine command_line) {
  auto executor = co_await boost::asio::this_coro::executor;
  net::HttpServer server(executor);
  server.add_routes(std::move(routes));
  server.listen(command_line.host, static_cast<std::uint16_t>(command_line.port));
  boost::asio::signal_set signals(executor, SIGINT, SIGTERM);
  co_await signals.async_wait(boost::asio::use_awaitable);
  co_await server.stop();
}

}  // namespace

std::optional<ServerCommandLine> parse_server_command_line(int argc, char** argv, std::string_view program,
                                                           std::string_view help, int default_port, int& exit_code) {
  ServerCommandLine out;
  out.port = default_port;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      print_usage(stdout, program);
      std::printf("\n%.*s\n\noptions:\n  --host HOST  Host to bind the server to.\n  --port PORT  Port to bind the "
                  "server to.\n",
                  static_cast<int>(help.size()), help.data());
      exit_code = 0;
      return std::nullopt;
    }
    if ((arg == "--host" || arg == "--port") && i + 1 < argc) {
      const char* value = argv[++i];
      if (arg == "--host") {
        out.host = value;
      } else if (!parse_port(value, out.port)) {
        print_usage(stderr, program);
        std::fprintf(stderr, "error: argument --port: invalid int value: '%s'\n", value);
        exit_code = 2;
        return std::nullopt;
      }
      continue;
    }
    print_usage(stderr, program);
    std::fprintf(stderr, "error: unrecognized or incomplete argument: %s\n", argv[i]);
    exit_code = 2;
    return std::nullopt;
  }
  return out;
}

CardSpec weather_card_spec(std::string name, std::string description) {
  ::a2a::AgentSkill skill;
  skill.id = "weather";
  skill.name = "Weather Lookup";
  skill.description = "Provides current weather information for cities.";
  skill.examples = std::vector<std::string>{"What's the weather in Tokyo?", "Get weather for London"};
  skill.tags = {"weather"};
  CardSpec spec;
  spec.name = std::move(name);
  spec.description = std::move(description);
  spec.skills = {skill};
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
  card.skills = spec.skills;
  host::JsonArray tags;
  for (const auto& tag : spec.tags) tags.emplace_back(tag);
  card.extra["tags"] = std::move(tags);
  return card;
}

int run_example_server(host::Logger& logger, const CardSpec& spec, const ServerCommandLine& command_line,
                       const std::function<std::shared_ptr<agent::BaseAgent>()>& build_agent) {
  logger.info("Starting {} on http://{}:{}", spec.name, command_line.host, command_line.port);
  ::a2a::AgentCard card = make_agent_card(spec, command_line);
  std::shared_ptr<agent::BaseAgent> served = build_agent();
  agent::A2AWebApplication app = served->to_a2a(std::move(card));
  logger.info("A2A application configured. Starting HTTP server...");
  host::run_blocking(serve(std::move(app.routes), command_line));
  return 0;
}

}  // namespace tavren_agents::examples::frame
