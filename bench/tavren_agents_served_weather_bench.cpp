// Served weather tasks under load: the weather agent of the LM-invoker LangGraph server (model id
// "openai/gpt-4o", its model over HTTP) served through to_a2a, its model the scripted model server
// in conversation mode (a weather tool call, then the answer), and streaming clients that each
// send message/stream tasks one after another. Every part is a process of its own, all of them
// this program in another role: the model server (on several io threads, so it is not what is
// measured), the agent server, and several client processes on one loop thread each, so the load
// generator is not what is measured either.
//
//   build/default/bench/tavren_agents_served_weather_bench [--seconds 10] [--client-processes 4]
//       [--model-threads 2] [--cores N] [--only 32x1,32xN,1000x1,1000xN] [--peer js]
//
// --peer js runs each one-loop load against the JavaScript stack too (served_weather_node.mjs:
// node and the npm peers of tests/integration/peers), same model server, same clients.
// For each load (clients x server io threads) it prints tasks per second, p50 and p99 of whole
// tasks, the longest any client waited for its first task to end, the agent server's CPU time per
// task (user and system, over its whole life: a figure the machine's load moves less than the
// others), and the tasks that failed.
// `--role server --model-url URL --io-threads N` alone runs the agent server and prints its URL
// (for perf record against a load from `--role clients --url URL --clients N --seconds S`).
#include "tavren_agents/agent/base_agent.hpp"
// (the agent headers first: they name the SDK as a2a:: inside tavren_agents)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "examples/frame/example_server.hpp"
#include "examples/frame/weather_agents.hpp"
#include "host/codec.hpp"
#include "host/task.hpp"
#include "net/connection_pool.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "scripted_model_server/scripted_model_server.hpp"

extern char** environ;

namespace {

using namespace tavren_agents;
using Clock = std::chrono::steady_clock;

constexpr const char* kModelScript = R"({"conversation": {
  "call": {"tool_calls": [{"name": "weather_tool", "args": {"city": "Jakarta"}}],
           "usage": {"prompt_tokens": 120, "completion_tokens": 18}},
  "answer": {"text": "The weather in Jakarta is 32°C, partly cloudy with high humidity.",
             "usage": {"prompt_tokens": 160, "completion_tokens": 16}}}})";

std::map<std::string, std::string> parse_args(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  return args;
}

std::string arg(const std::map<std::string, std::string>& args, const std::string& key, std::string fallback) {
  auto it = args.find(key);
  return it == args.end() ? fallback : it->second;
}

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Serves until SIGINT or SIGTERM after printing "url <base URL>" on stdout.
host::Task<void> until_signalled(const std::string& url) {
  std::printf("url %s\n", url.c_str());
  std::fflush(stdout);
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGINT, SIGTERM);
  co_await signals.async_wait(boost::asio::use_awaitable);
}

int model_role(const std::map<std::string, std::string>& args) {
  const unsigned threads = static_cast<unsigned>(std::stoul(arg(args, "--io-threads", "2")));
  host::run_blocking([&]() -> host::Task<void> {
    scripted_model_server::ScriptedModelServer server(co_await boost::asio::this_coro::executor,
                                                      scripted_model_server::ServerScript::parse(kModelScript), threads);
    server.listen();
    co_await until_signalled(server.base_url());
    co_await server.stop();
  }());
  return 0;
}

int server_role(const std::map<std::string, std::string>& args) {
  // The model id's provider reads its base URL and key from the environment, as the example does.
  ::setenv("OPENAI_BASE_URL", arg(args, "--model-url", "").c_str(), 1);
  ::setenv("OPENAI_API_KEY", "bench-key", 1);
  const unsigned threads = static_cast<unsigned>(std::stoul(arg(args, "--io-threads", "1")));
  host::run_blocking([&]() -> host::Task<void> {
    net::HttpServer server(co_await boost::asio::this_coro::executor, net::ServerOptions{.io_threads = threads});
    server.listen("127.0.0.1", 0);
    examples::frame::ServerCommandLine command_line{.host = "127.0.0.1", .port = server.port(), .io_threads = threads};
    auto card = examples::frame::make_agent_card(
        examples::frame::weather_card_spec("WeatherAgentLangChain", std::string(examples::frame::WEATHER_CARD_DESCRIPTION)),
        command_line);
    auto served = examples::frame::langchain_weather_agent("WeatherAgentLangChain", std::string("openai/gpt-4o"));
    agent::ToA2AOptions options;
    options.io_threads = threads;
    agent::A2AWebApplication app = served->to_a2a(std::move(card), std::move(options));
    server.add_routes(std::move(app.routes));
    co_await until_signalled(server.base_url());
    co_await server.stop();
  }());
  return 0;
}

struct ClientRecord {
  std::vector<long long> latencies_us;  // tasks that ended within the window
  long long first_end_ns = 0;           // when the client's first task ended (0: none did)
  int failures = 0;
};

std::string task_body(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"message/stream","params":{"message":{"role":"user","messageId":")" + host::uuid4() +
         R"(","parts":[{"kind":"text","text":"What is the weather in Jakarta?"}],"kind":"message"}}})";
}

// One streamed task; true when its final status update says completed.
host::Task<bool> one_task(const std::string& url, int id) {
  net::Request request;
  request.method = "POST";
  request.url = url;
  request.body = task_body(id);
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
  auto response = co_await net::HttpClient().open_stream(std::move(request));
  if (!response.ok()) {
    co_await response.read_all();
    co_return false;
  }
  bool completed = false;
  auto events = response.sse_events();
  while (auto event = co_await events.next()) {
    if (event->data.find("\"error\"") != std::string::npos) co_return false;
    if (event->data.find("\"final\":true") != std::string::npos)
      completed = event->data.find("\"state\":\"completed\"") != std::string::npos;
  }
  co_return completed;
}

host::Task<void> client_loop(std::string url, long long start_ns, long long end_ns, ClientRecord& record) {
  while (now_ns() < start_ns) co_await host::sleep(0.001);
  int id = 0;
  while (now_ns() < end_ns) {
    const long long begun = now_ns();
    bool ok = false;
    try {
      ok = co_await one_task(url, ++id);
    } catch (const std::exception&) {
      ok = false;
    }
    const long long ended = now_ns();
    if (!ok) {
      ++record.failures;
      continue;
    }
    if (!record.first_end_ns) record.first_end_ns = ended;
    if (ended <= end_ns) record.latencies_us.push_back((ended - begun) / 1000);
  }
}

// Prints "clients <n> failures <n> first_wait_max_us <n> never <n>" and then one line of latencies.
int clients_role(const std::map<std::string, std::string>& args) {
  const std::string url = arg(args, "--url", "");
  const int clients = std::stoi(arg(args, "--clients", "8"));
  long long start_ns = std::stoll(arg(args, "--start-ns", "0"));
  long long end_ns = std::stoll(arg(args, "--end-ns", "0"));
  if (!start_ns) {
    start_ns = now_ns() + 200'000'000;
    end_ns = start_ns + static_cast<long long>(std::stod(arg(args, "--seconds", "10")) * 1e9);
  }
  std::vector<ClientRecord> records(static_cast<std::size_t>(clients));
  host::run_blocking([&]() -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    // One connection per client: the loop's pool must not make clients wait for each other.
    net::ConnectionPool::of(executor).set_limits(net::PoolLimits{.max_per_origin = static_cast<std::size_t>(clients) + 8,
                                                                 .max_total = static_cast<std::size_t>(clients) + 8});
    std::vector<host::Task<void>> loops;
    for (auto& record : records) loops.push_back(client_loop(url, start_ns, end_ns, record));
    co_await host::gather(std::move(loops));
  }());
  long long first_wait_max = 0;
  int failures = 0, never = 0;
  std::string latencies;
  for (const auto& record : records) {
    failures += record.failures;
    if (!record.first_end_ns) ++never;
    else first_wait_max = std::max(first_wait_max, record.first_end_ns - start_ns);
    for (long long us : record.latencies_us) latencies += std::to_string(us) + " ";
  }
  std::printf("clients %d failures %d first_wait_max_us %lld never %d\n%s\n", clients, failures, first_wait_max / 1000,
              never, latencies.c_str());
  return 0;
}

// ---- the driver

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

// `program` empty: this program again.
Child spawn(std::string program, std::vector<std::string> args, bool quiet_stderr) {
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
  if (posix_spawnp(&child.pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv_text[0].c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  child.out = ::fdopen(pipe_fds[0], "r");
  return child;
}

Child spawn_self(std::vector<std::string> args, bool quiet_stderr) { return spawn("", std::move(args), quiet_stderr); }

// The source tree. A relative __FILE__ (ccache's base directory) is relative to the build
// directory, which holds bench/ with this program.
std::filesystem::path source_root() {
  const std::filesystem::path here = std::filesystem::path(__FILE__).parent_path().parent_path();
  if (here.is_absolute()) return here;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / here).lexically_normal();
}

std::string read_line(Child& child) {
  std::string line;
  int c;
  while ((c = std::fgetc(child.out)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  return line;
}

std::string read_url(Child& child) {
  std::string line = read_line(child);
  if (line.rfind("url ", 0) != 0) {
    std::fprintf(stderr, "a role did not start: '%s'\n", line.c_str());
    std::exit(1);
  }
  return line.substr(4);
}

// Returns the CPU seconds (user and system) the child used over its life.
double stop(Child& child) {
  ::kill(child.pid, SIGTERM);
  int status = 0;
  rusage usage{};
  ::wait4(child.pid, &status, 0, &usage);
  std::fclose(child.out);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct LoadResult {
  double tasks_per_s = 0, p50_ms = 0, p99_ms = 0, first_wait_max_ms = 0;
  double server_cpu_us_per_task = 0;   // the agent server's CPU over all it served, per task
  int failures = 0, never = 0;
};

// `js`: the JavaScript stack (one loop) serves instead of ours.
LoadResult run_load(const std::string& model_url, unsigned server_threads, int clients, int processes, double seconds,
                    bool js) {
  Child server = js ? spawn("node",
                            {(source_root() / "bench/served_weather_node.mjs").string(),
                             (source_root() / "tests/integration/peers").string(), model_url},
                            true)
                    : spawn_self({"--role", "server", "--model-url", model_url, "--io-threads",
                                  std::to_string(server_threads)},
                                 true);
  const std::string url = read_url(server);
  // One task first, so the server is known to answer before the clock starts.
  host::run_blocking([&]() -> host::Task<void> { co_await one_task(url, 0); }());
  const long long start_ns = now_ns() + 300'000'000;
  const long long end_ns = start_ns + static_cast<long long>(seconds * 1e9);
  std::vector<Child> drivers;
  for (int p = 0; p < processes; ++p) {
    const int share = clients / processes + (p < clients % processes ? 1 : 0);
    drivers.push_back(spawn_self({"--role", "clients", "--url", url, "--clients", std::to_string(share), "--start-ns",
                                  std::to_string(start_ns), "--end-ns", std::to_string(end_ns)},
                                 false));
  }
  LoadResult result;
  std::vector<long long> latencies;
  long long first_wait_max = 0;
  for (auto& driver : drivers) {
    std::istringstream head(read_line(driver));
    std::string word;
    int n = 0, failures = 0, never = 0;
    long long first_wait = 0;
    head >> word >> n >> word >> failures >> word >> first_wait >> word >> never;
    result.failures += failures;
    result.never += never;
    first_wait_max = std::max(first_wait_max, first_wait);
    std::istringstream body(read_line(driver));
    for (long long us; body >> us;) latencies.push_back(us);
    int status = 0;
    ::waitpid(driver.pid, &status, 0);
    std::fclose(driver.out);
  }
  const double server_cpu = stop(server);
  std::sort(latencies.begin(), latencies.end());
  auto percentile = [&](double p) {
    return latencies.empty() ? 0.0 : static_cast<double>(latencies[static_cast<std::size_t>(p * (latencies.size() - 1))]) / 1e3;
  };
  result.tasks_per_s = static_cast<double>(latencies.size()) / seconds;
  result.p50_ms = percentile(0.50);
  result.p99_ms = percentile(0.99);
  result.first_wait_max_ms = static_cast<double>(first_wait_max) / 1e3;
  // (The one task before the clock started is counted too.)
  result.server_cpu_us_per_task = server_cpu * 1e6 / static_cast<double>(latencies.size() + 1);
  return result;
}

int driver(const std::map<std::string, std::string>& args) {
  const double seconds = std::stod(arg(args, "--seconds", "10"));
  const int processes = std::stoi(arg(args, "--client-processes", "4"));
  const unsigned cores = static_cast<unsigned>(
      std::stoul(arg(args, "--cores", std::to_string(std::max(1u, std::thread::hardware_concurrency())))));
  const std::string only = arg(args, "--only", "32x1,32xN,1000x1,1000xN");
  const bool peer = arg(args, "--peer", "no") == "js";
  Child model = spawn_self({"--role", "model", "--io-threads", arg(args, "--model-threads", "2")}, true);
  const std::string model_url = read_url(model);
  std::printf("%-28s %10s %9s %9s %15s %14s %8s\n", "load", "tasks/s", "p50 ms", "p99 ms", "first wait ms",
              "server cpu us", "failed");
  std::stringstream list(only);
  for (std::string item; std::getline(list, item, ',');) {
    const auto x = item.find('x');
    if (x == std::string::npos) continue;
    const int clients = std::stoi(item.substr(0, x));
    const std::string threads_text = item.substr(x + 1);
    const unsigned threads = threads_text == "N" ? cores : static_cast<unsigned>(std::stoul(threads_text));
    for (bool js : {false, true}) {
      if (js && (!peer || threads != 1)) continue;
      LoadResult r = run_load(model_url, threads, clients, std::min(processes, clients), seconds, js);
      const std::string label = std::to_string(clients) + " clients, " +
                                (js ? std::string("JS peer") : std::to_string(threads) + (threads == 1 ? " io thread" : " io threads"));
      std::printf("%-28s %10.0f %9.2f %9.2f %15.1f %14.0f %8d%s\n", label.c_str(), r.tasks_per_s, r.p50_ms, r.p99_ms,
                  r.first_wait_max_ms, r.server_cpu_us_per_task, r.failures,
                  r.never ? (" (" + std::to_string(r.never) + " clients ended none)").c_str() : "");
      std::fflush(stdout);
    }
  }
  stop(model);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const auto args = parse_args(argc, argv);
  const std::string role = arg(args, "--role", "driver");
  try {
    if (role == "model") return model_role(args);
    if (role == "server") return server_role(args);
    if (role == "clients") return clients_role(args);
    return driver(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "served weather bench (%s): %s\n", role.c_str(), e.what());
    return 1;
  }
}
