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
//       [--forms in-place,worker[,worker@OTHER_BUILD] --rounds 5]
//
// --forms serves each load with each form of the weather tool in turn, round after round: its
// body run in place on the loop, or on a worker thread (the example as it is), or by another
// build of this program; it prints every round and the medians of each form.
// --peer js runs each one-loop load against the JavaScript stack too (served_weather_node.mjs:
// node and the npm peers of tests/integration/peers), same model server, same clients.
// For each load (clients x server io threads) it prints tasks per second, p50 and p99 of whole
// tasks, p99 of the tasks after each client's first (the first one waits for the connect, and with
// a thousand clients starting at once their connects alone are more than 1% of the tasks), the
// longest any client waited for its first task to end, the agent server's CPU time per
// task (user and system, over its whole life: a figure the machine's load moves less than the
// others), and the tasks that failed.
// `--role server --model-url URL --io-threads N` alone runs the agent server and prints its URL
// (for perf record against a load from `--role clients --url URL --clients N --seconds S`).
#include "served_weather_processes.hpp"
// (first: it includes the agent headers, which name the SDK as a2a:: inside tavren_agents)

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/codec.hpp"
#include "host/task.hpp"
#include "net/connection_pool.hpp"
#include "net/http_client.hpp"

namespace {

using namespace served_weather;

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

// Prints "clients <n> failures <n> first_wait_max_us <n> never <n>", then one line of latencies,
// then one of the latencies after each client's first task.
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
  std::string latencies, after_first;
  for (const auto& record : records) {
    failures += record.failures;
    if (!record.first_end_ns) ++never;
    else first_wait_max = std::max(first_wait_max, record.first_end_ns - start_ns);
    for (std::size_t i = 0; i < record.latencies_us.size(); ++i) {
      const std::string text = std::to_string(record.latencies_us[i]) + " ";
      latencies += text;
      // The first entry is the client's first task: it ended within the window if any did.
      if (i > 0) after_first += text;
    }
  }
  std::printf("clients %d failures %d first_wait_max_us %lld never %d\n%s\n%s\n", clients, failures,
              first_wait_max / 1000, never, latencies.c_str(), after_first.c_str());
  return 0;
}

// ---- the driver

struct LoadResult {
  double tasks_per_s = 0, p50_ms = 0, p99_ms = 0, p99_after_first_ms = 0, first_wait_max_ms = 0;
  double server_cpu_us_per_task = 0;   // the agent server's CPU over all it served, per task
  int failures = 0, never = 0;
};

// How the agent server runs the weather tool's body, and which program serves: `tool_body` is
// "worker" or "in-place" (see server_role), `program` empty for this one. Written
// "in-place", "worker" or "worker@PROGRAM" (another build of this bench).
struct ServerForm {
  std::string tool_body = "worker";
  std::string program;
  std::string label() const { return program.empty() ? tool_body : tool_body + "@" + program; }
};

ServerForm parse_form(const std::string& text) {
  const auto at = text.find('@');
  if (at == std::string::npos) return ServerForm{text, ""};
  return ServerForm{text.substr(0, at), text.substr(at + 1)};
}

// `js`: the JavaScript stack (one loop) serves instead of ours.
LoadResult run_load(const std::string& model_url, unsigned server_threads, int clients, int processes, double seconds,
                    bool js, const ServerForm& form = {}) {
  Child server = js ? spawn("node",
                            {(source_root() / "bench/served_weather_node.mjs").string(),
                             (source_root() / "tests/integration/peers").string(), model_url},
                            true)
                    : spawn(form.program,
                            {"--role", "server", "--model-url", model_url, "--io-threads",
                             std::to_string(server_threads), "--tool-body", form.tool_body},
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
  std::vector<long long> latencies, after_first;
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
    std::istringstream rest(read_line(driver));
    for (long long us; rest >> us;) after_first.push_back(us);
    reap(driver);
  }
  const double server_cpu = stop(server);
  std::sort(latencies.begin(), latencies.end());
  std::sort(after_first.begin(), after_first.end());
  auto percentile_of = [](const std::vector<long long>& sorted, double p) {
    return sorted.empty() ? 0.0 : static_cast<double>(sorted[static_cast<std::size_t>(p * (sorted.size() - 1))]) / 1e3;
  };
  auto percentile = [&](double p) { return percentile_of(latencies, p); };
  result.tasks_per_s = static_cast<double>(latencies.size()) / seconds;
  result.p50_ms = percentile(0.50);
  result.p99_ms = percentile(0.99);
  result.p99_after_first_ms = percentile_of(after_first, 0.99);
  result.first_wait_max_ms = static_cast<double>(first_wait_max) / 1e3;
  // (The one task before the clock started is counted too.)
  result.server_cpu_us_per_task = server_cpu * 1e6 / static_cast<double>(latencies.size() + 1);
  return result;
}

// "32x1,32xN": clients x server io threads, N for `cores`.
std::vector<std::pair<int, unsigned>> parse_loads(const std::string& only, unsigned cores) {
  std::vector<std::pair<int, unsigned>> loads;
  std::stringstream list(only);
  for (std::string item; std::getline(list, item, ',');) {
    const auto x = item.find('x');
    if (x == std::string::npos) continue;
    const std::string threads_text = item.substr(x + 1);
    loads.emplace_back(std::stoi(item.substr(0, x)),
                       threads_text == "N" ? cores : static_cast<unsigned>(std::stoul(threads_text)));
  }
  return loads;
}

double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// `--forms A,B,...` with `--rounds R`: each load served by each form in turn, A B ... A B ..., R
// times; one line per round, then the medians of each form and their ratio to the first form.
int compare_forms(const std::map<std::string, std::string>& args, const std::string& model_url, unsigned cores) {
  const double seconds = std::stod(arg(args, "--seconds", "10"));
  const int processes = std::stoi(arg(args, "--client-processes", "4"));
  const int rounds = std::stoi(arg(args, "--rounds", "5"));
  std::vector<ServerForm> forms;
  std::stringstream form_list(arg(args, "--forms", "in-place,worker"));
  for (std::string item; std::getline(form_list, item, ',');) forms.push_back(parse_form(item));
  std::printf("%-28s %-12s %6s %10s %9s %9s %14s %8s\n", "load", "form", "round", "tasks/s", "p50 ms", "p99 ms",
              "server cpu us", "failed");
  for (const auto& [clients, threads] : parse_loads(arg(args, "--only", "32x1,32xN"), cores)) {
    const std::string label = std::to_string(clients) + " clients, " + std::to_string(threads) +
                              (threads == 1 ? " io thread" : " io threads");
    std::vector<std::vector<double>> cpu(forms.size()), rate(forms.size());
    for (int round = 1; round <= rounds; ++round) {
      for (std::size_t f = 0; f < forms.size(); ++f) {
        LoadResult r = run_load(model_url, threads, clients, std::min(processes, clients), seconds, false, forms[f]);
        cpu[f].push_back(r.server_cpu_us_per_task);
        rate[f].push_back(r.tasks_per_s);
        std::printf("%-28s %-12s %6d %10.0f %9.2f %9.2f %14.0f %8d\n", label.c_str(), forms[f].label().c_str(), round,
                    r.tasks_per_s, r.p50_ms, r.p99_ms, r.server_cpu_us_per_task, r.failures);
        std::fflush(stdout);
      }
    }
    for (std::size_t f = 0; f < forms.size(); ++f) {
      // Each round's ratio to the first form's figure of the same round: the machine's drift
      // between rounds moves both alike.
      std::vector<double> ratios;
      for (std::size_t r = 0; r < cpu[f].size(); ++r) ratios.push_back(cpu[f][r] / cpu[0][r]);
      std::printf("%-28s %-12s median: %.0f tasks/s, %.0f us CPU per task; CPU x%.3f of %s (median of the rounds' ratios)\n",
                  label.c_str(), forms[f].label().c_str(), median_of(rate[f]), median_of(cpu[f]), median_of(ratios),
                  forms[0].label().c_str());
    }
    std::fflush(stdout);
  }
  return 0;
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
  if (args.count("--forms")) {
    const int status = compare_forms(args, model_url, cores);
    stop(model);
    return status;
  }
  std::printf("%-28s %10s %9s %9s %15s %15s %14s %8s\n", "load", "tasks/s", "p50 ms", "p99 ms", "p99 after 1st",
              "first wait ms", "server cpu us", "failed");
  for (const auto& [clients, threads] : parse_loads(only, cores)) {
    for (bool js : {false, true}) {
      if (js && (!peer || threads != 1)) continue;
      LoadResult r = run_load(model_url, threads, clients, std::min(processes, clients), seconds, js);
      const std::string label = std::to_string(clients) + " clients, " +
                                (js ? std::string("JS peer") : std::to_string(threads) + (threads == 1 ? " io thread" : " io threads"));
      std::printf("%-28s %10.0f %9.2f %9.2f %15.2f %15.1f %14.0f %8d%s\n", label.c_str(), r.tasks_per_s, r.p50_ms,
                  r.p99_ms, r.p99_after_first_ms, r.first_wait_max_ms, r.server_cpu_us_per_task, r.failures,
                  r.never ? (" (" + std::to_string(r.never) + " clients ended none)").c_str() : "");
      std::fflush(stdout);
    }
  }
  stop(model);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return served_weather::run_role(
      argc, argv, "served weather bench",
      {{"model", model_role}, {"server", server_role}, {"clients", clients_role}, {"driver", driver}});
}
