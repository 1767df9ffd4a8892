// The processes of the served weather benchmarks, each of them the benchmark program again in
// another role: the scripted model server in conversation mode (a weather tool call, then the
// answer), the weather agent of the LM-invoker LangGraph server served through to_a2a, and the
// driver's means of starting them, reading the URL each prints and stopping them; and of
// starting an example server program on a port of its own.
//
// A role serves until SIGINT or SIGTERM after printing "url <base URL>" as its first line.
#pragma once

#include "tavren_agents/agent/base_agent.hpp"
// (the agent headers first: they name the SDK as a2a:: inside tavren_agents)

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "examples/frame/example_agents.hpp"
#include "examples/frame/example_server.hpp"
#include "examples/frame/weather_agents.hpp"
#include "examples/tools/langchain_weather_tool.hpp"
#include "host/task.hpp"
#include "net/connection_pool.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "scripted_model_server/scripted_model_server.hpp"

extern char** environ;

namespace served_weather {

// What the model answers once the weather tool has been called: the text of every task's artifact.
inline constexpr const char* kWeatherAnswer =
    "The weather in Jakarta is 32°C, partly cloudy with high humidity.";

inline std::string model_script() {
  return std::string(R"({"conversation": {
  "call": {"tool_calls": [{"name": "weather_tool", "args": {"city": "Jakarta"}}],
           "usage": {"prompt_tokens": 120, "completion_tokens": 18}},
  "answer": {"text": ")") +
         kWeatherAnswer + R"(",
             "usage": {"prompt_tokens": 160, "completion_tokens": 16}}}})";
}

// "--key value" pairs.
inline std::map<std::string, std::string> parse_args(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  return args;
}

inline std::string arg(const std::map<std::string, std::string>& args, const std::string& key,
                       std::string fallback) {
  auto it = args.find(key);
  return it == args.end() ? fallback : it->second;
}

inline long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Serves until SIGINT or SIGTERM after printing "url <base URL>" on stdout.
inline host::Task<void> until_signalled(const std::string& url) {
  std::printf("url %s\n", url.c_str());
  std::fflush(stdout);
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGINT, SIGTERM);
  co_await signals.async_wait(boost::asio::use_awaitable);
}

// `--io-threads N` (2).
// Passes a model call on to the scripted model server at `upstream` and answers with its reply.
// Every model call of a load passes a proxy, so the calling loop's pool is widened first: no loop
// may make them queue.
inline host::Task<net::ServerResponse> forward_model_call(const std::string& upstream, net::ServerRequest& request) {
  thread_local bool widened = false;
  if (!widened) {
    net::ConnectionPool::of(host::current_executor())
        .set_limits(net::PoolLimits{.max_per_origin = 4096, .max_total = 4096});
    widened = true;
  }
  net::Request forward;
  forward.method = "POST";
  forward.url = upstream + "/chat/completions";
  forward.headers = {{"Content-Type", "application/json"}};
  forward.body = std::move(request.body);
  net::Response answer = co_await net::HttpClient().request(std::move(forward));
  std::string type = answer.header("Content-Type").value_or("application/json");
  co_return net::ServerResponse::text(std::move(answer.body), answer.status, std::move(type));
}

inline int model_role(const std::map<std::string, std::string>& args) {
  const unsigned threads = static_cast<unsigned>(std::stoul(arg(args, "--io-threads", "2")));
  host::run_blocking([&]() -> host::Task<void> {
    scripted_model_server::ScriptedModelServer server(
        co_await boost::asio::this_coro::executor,
        scripted_model_server::ServerScript::parse(model_script()), threads);
    server.listen();
    co_await until_signalled(server.base_url());
    co_await server.stop();
  }());
  return 0;
}

// The example's weather tool with its body run in place on the loop, as an asynchronous tool:
// the yardstick a crossing to a worker thread is measured against.
inline langchain_core::ToolPtr weather_tool_in_place() {
  const auto& blocking = tavren_agents::examples::tools::weather_tool();
  langchain_core::StructuredTool::Options options;
  options.name = blocking->name;
  options.description = blocking->description;
  options.args_schema = blocking->args_schema;
  options.coroutine = [](host::JsonObject args,
                         const langchain_core::ToolRunContext&) -> host::Task<langchain_core::ToolOutput> {
    co_return langchain_core::ToolOutput(
        tavren_agents::examples::tools::lookup_city_weather(args.at("city").as_string()));
  };
  return langchain_core::StructuredTool::from_function(std::move(options));
}

// `--model-url URL --io-threads N` (1) `--tool-body worker|in-place` (worker: the example's
// blocking tool, its body run on a worker thread; in-place: the same body run on the loop).
inline int server_role(const std::map<std::string, std::string>& args) {
  // The model id's provider reads its base URL and key from the environment, as the example does.
  ::setenv("OPENAI_BASE_URL", arg(args, "--model-url", "").c_str(), 1);
  ::setenv("OPENAI_API_KEY", "bench-key", 1);
  const unsigned threads = static_cast<unsigned>(std::stoul(arg(args, "--io-threads", "1")));
  host::run_blocking([&]() -> host::Task<void> {
    using namespace tavren_agents;
    net::HttpServer server(co_await boost::asio::this_coro::executor,
                           net::ServerOptions{.io_threads = threads});
    server.listen("127.0.0.1", 0);
    examples::frame::ServerCommandLine command_line{
        .host = "127.0.0.1", .port = server.port(), .io_threads = threads};
    auto card = examples::frame::make_agent_card(
        examples::frame::weather_card_spec("WeatherAgentLangChain",
                                           std::string(examples::frame::WEATHER_CARD_DESCRIPTION)),
        command_line);
    auto served = arg(args, "--tool-body", "worker") == "in-place"
                      ? std::shared_ptr<agent::BaseAgent>(examples::frame::make_agent<agent::LangChainAgent>(
                            "WeatherAgentLangChain", std::string(examples::frame::WEATHER_INSTRUCTION),
                            std::string("openai/gpt-4o"), {weather_tool_in_place()}))
                      : examples::frame::langchain_weather_agent("WeatherAgentLangChain",
                                                                 std::string("openai/gpt-4o"));
    agent::ToA2AOptions options;
    options.io_threads = threads;
    agent::A2AWebApplication app = served->to_a2a(std::move(card), std::move(options));
    server.add_routes(std::move(app.routes));
    co_await until_signalled(server.base_url());
    co_await server.stop();
  }());
  return 0;
}

// ---- the driver's side

using Role = int (*)(const std::map<std::string, std::string>&);

// The program's main: runs the role `--role` names ("driver" when none does) with the arguments,
// and reports what it failed with.
inline int run_role(int argc, char** argv, const char* program,
                    std::initializer_list<std::pair<const char*, Role>> roles) {
  std::signal(SIGPIPE, SIG_IGN);
  const auto args = parse_args(argc, argv);
  const std::string role = arg(args, "--role", "driver");
  try {
    for (const auto& [name, run] : roles)
      if (role == name) return run(args);
    std::fprintf(stderr, "%s: no role '%s'\n", program, role.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s (%s): %s\n", program, role.c_str(), e.what());
  }
  return 1;
}

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

// `program` empty: this program again. The child's stdout is `out`.
inline Child spawn(std::string program, std::vector<std::string> args, bool quiet_stderr) {
  const bool self = program.empty();
  std::vector<std::string> argv_text{self ? "/proc/self/exe" : program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  if (quiet_stderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Child child;
  if (posix_spawnp(&child.pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), environ) !=
      0) {
    std::fprintf(stderr, "cannot start %s\n", argv_text[0].c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  child.out = ::fdopen(pipe_fds[0], "r");
  return child;
}

inline Child spawn_self(std::vector<std::string> args, bool quiet_stderr) {
  return spawn("", std::move(args), quiet_stderr);
}

// The source tree. A relative __FILE__ (ccache's base directory) is relative to the build
// directory, which holds bench/ with the program.
inline std::filesystem::path source_root() {
  const std::filesystem::path here = std::filesystem::path(__FILE__).parent_path().parent_path();
  if (here.is_absolute()) return here;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / here)
      .lexically_normal();
}

// The child's next line of output; empty at its end.
inline std::string read_line(Child& child) {
  std::string line;
  int c;
  while ((c = std::fgetc(child.out)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  return line;
}

// The URL a role prints first; exits when the role did not start.
inline std::string read_url(Child& child) {
  std::string line = read_line(child);
  if (line.rfind("url ", 0) != 0) {
    std::fprintf(stderr, "a role did not start: '%s'\n", line.c_str());
    std::exit(1);
  }
  return line.substr(4);
}

// Waits for a child that ends by itself.
inline void reap(Child& child) {
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  std::fclose(child.out);
}

// Returns the CPU seconds (user and system) the child used over its life.
inline double stop(Child& child) {
  ::kill(child.pid, SIGTERM);
  int status = 0;
  rusage usage{};
  ::wait4(child.pid, &status, 0, &usage);
  std::fclose(child.out);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A port on 127.0.0.1 that no one listens on now, for a program that takes its port on its
// command line.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "no free port\n");
    std::exit(1);
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// The example server, its log in `log_path`.
inline pid_t start_server(const std::string& program, std::uint16_t port, unsigned io_threads, const std::string& log_path) {
  std::vector<std::string> argv_text{program, "--port", std::to_string(port), "--io-threads", std::to_string(io_threads)};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Until the server serves its card; false when it has not within 30 s.
inline bool wait_until_serving(const std::string& base) {
  return host::run_blocking([&]() -> host::Task<bool> {
    for (int attempt = 0; attempt < 3000; ++attempt) {
      try {
        net::Response card = co_await net::HttpClient().get(base + "/.well-known/agent.json");
        if (card.status == 200) co_return true;
      } catch (const std::exception&) {
      }
      co_await host::sleep(0.01);
    }
    co_return false;
  }());
}

}  // namespace served_weather
