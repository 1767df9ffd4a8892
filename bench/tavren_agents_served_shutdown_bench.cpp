// SIGTERM to a served agent, under load and after it: the example weather server
// (hello_world_a2a_langgraph_server_lm_invoker, from this build's examples/) on 8 io threads,
// its model the scripted model server behind a proxy that holds every model call for a while
// (so that runs are in flight when the signal comes), and client processes on one loop thread
// each that keep streams, blocking and non-blocking sends, cancels and resubscriptions going.
// Each round starts the server, loads it, and sends SIGTERM either while the load runs or once
// it has ended and the server has been idle for a moment. It reports per round how the server
// ended and how long it took, and how its streams ended (those open at the signal end with a
// canceled final event); then the rounds, crashes, hangs and the times to exit. Exits 1 when a round crashed, hung or ended a stream
// without a final event.
//
//   build/default/bench/tavren_agents_served_shutdown_bench [--rounds 30] [--io-threads 8]
//       [--clients 96] [--client-processes 2] [--model-delay 0.5] [--load-seconds 1.5]
//       [--idle-every 3] [--hang-seconds 10] [--server PATH]
//
// Every third round (--idle-every) is an idle one. The server's log of a round that failed is
// kept as /tmp/served_shutdown_round_<n>.log.
//
// Roles (this program again): model (the scripted model server), delay (the proxy), clients
// (the load, printing its tally once the server has gone or --seconds have passed).
#include "served_weather_processes.hpp"
// (first: it includes the agent headers, which name the SDK as a2a:: inside tavren_agents)

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "net/connection_pool.hpp"
#include "net/http_client.hpp"

namespace {

using namespace served_weather;

// ---- the proxy: holds each model call for --delay seconds, then passes it on

int delay_role(const std::map<std::string, std::string>& args) {
  const std::string upstream = arg(args, "--upstream", "");
  const double delay = std::stod(arg(args, "--delay", "0.5"));
  host::run_blocking([&]() -> host::Task<void> {
    net::HttpServer server(co_await boost::asio::this_coro::executor, net::ServerOptions{.io_threads = 2});
    server.add_route({"POST", "/v1/chat/completions",
                      [upstream, delay](net::ServerRequest& request) -> host::Task<net::ServerResponse> {
                        co_await host::sleep(delay);
                        co_return co_await forward_model_call(upstream, request);
                      }});
    server.listen("127.0.0.1", 0);
    co_await until_signalled(server.base_url() + "/v1");
    co_await server.stop();
  }());
  return 0;
}

// ---- the load

// How the streams a client process opened ended: with a final event (canceled: the run was
// stopped), cleanly without one, or cut off; and the other requests it sent.
struct Tally {
  long long streams = 0, final_event = 0, canceled = 0, clean_without_final = 0, cut = 0;
  long long sends = 0, answered = 0, send_failed = 0, refused = 0;
};

std::string rpc(std::string_view method, host::JsonObject params, long long id) {
  return host::to_json_text(
      host::JsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
}

host::JsonObject message_params(bool blocking) {
  host::JsonObject params{
      {"message", host::JsonObject{{"role", "user"},
                                   {"messageId", host::uuid4()},
                                   {"kind", "message"},
                                   {"parts", host::JsonArray{host::JsonObject{
                                                 {"kind", "text"}, {"text", "What is the weather in Jakarta?"}}}}}}};
  if (!blocking) params["configuration"] = host::JsonObject{{"blocking", false}};
  return params;
}

// The requests' bodies (built outside the coroutines: g++ 12 fails on string literals in some of
// their expressions).
std::string stream_body(long long id) { return rpc("message/stream", message_params(true), id); }
std::string send_body(bool blocking, long long id) { return rpc("message/send", message_params(blocking), id); }
std::string on_task_body(std::string_view method, const std::string& task_id, long long id) {
  return rpc(method, host::JsonObject{{"id", task_id}}, id);
}
std::string cancel_body(const std::string& task_id, long long id) { return on_task_body("tasks/cancel", task_id, id); }
std::string resubscribe_body(const std::string& task_id, long long id) {
  return on_task_body("tasks/resubscribe", task_id, id);
}

net::Request post(const std::string& url, std::string body, bool streamed) {
  net::Request request;
  request.method = "POST";
  request.url = url;
  request.body = std::move(body);
  request.headers = {{"Content-Type", "application/json"}};
  if (streamed) request.headers.emplace_back("Accept", "text/event-stream");
  net::RequestOptions options;
  options.timeout = 60.0;
  options.connect_timeout = 5.0;
  request.options = options;
  return request;
}

// A field of a JSON-RPC reply's result; null when there is none.
const host::Json* result_field(const host::Json& reply, std::string_view name) {
  const host::JsonObject* object = reply.if_object();
  const host::Json* result = object ? host::find(*object, "result") : nullptr;
  const host::JsonObject* fields = result ? result->if_object() : nullptr;
  return fields ? host::find(*fields, name) : nullptr;
}

// The task id of a result: a task's "id", an event's "taskId"; empty when there is none.
std::string task_id_of(const host::Json& reply) {
  const host::Json* kind = result_field(reply, "kind");
  const bool task = kind && kind->is_string() && kind->as_string() == "task";
  const host::Json* id = result_field(reply, task ? "id" : "taskId");
  return id && id->is_string() ? std::string(id->as_string()) : std::string();
}

// A final status update, or a task that has ended (what a resubscription to one is given).
// The task state a result reports ("" for none).
std::string state_of(const host::Json& reply) {
  const host::Json* status = result_field(reply, "status");
  const host::Json* state = status && status->is_object() ? host::find(status->as_object(), "state") : nullptr;
  return state && state->is_string() ? std::string(state->as_string()) : std::string();
}

bool is_final(const host::Json& reply) {
  const host::Json* final = result_field(reply, "final");
  if (final && final->is_bool() && final->as_bool()) return true;
  const host::Json* kind = result_field(reply, "kind");
  if (!kind || !kind->is_string() || kind->as_string() != "task") return false;
  const std::string state = state_of(reply);
  return state == "completed" || state == "canceled" || state == "failed" || state == "rejected";
}

// One stream to its end; `on_task` hears the task id once it is known. A stream that cannot be
// opened (the server has gone) raises host::ConnectionError and is not counted.
host::Task<void> one_stream(const std::string& url, std::string body, Tally& tally,
                            std::function<void(std::string)> on_task = {}) {
  net::StreamedResponse response = co_await net::HttpClient().open_stream(post(url, std::move(body), true));
  ++tally.streams;
  bool saw_final = false;
  bool canceled = false;
  bool cut = false;
  try {
    auto events = response.sse_events();
    while (auto event = co_await events.next()) {
      const host::Json reply = host::parse_json(event->data);
      if (is_final(reply)) {
        saw_final = true;
        canceled = state_of(reply) == "canceled";
      }
      if (on_task) {
        if (std::string id = task_id_of(reply); !id.empty()) {
          on_task(std::move(id));
          on_task = {};
        }
      }
    }
  } catch (const std::exception&) {
    cut = true;
  }
  if (saw_final) {
    ++tally.final_event;
    if (canceled) ++tally.canceled;
  } else if (cut) {
    ++tally.cut;
  } else {
    ++tally.clean_without_final;
  }
}

host::Task<std::string> one_send(const std::string& url, bool blocking, Tally& tally, long long id) {
  ++tally.sends;
  net::Request request = post(url, send_body(blocking, id), false);
  net::Response response = co_await net::HttpClient().request(std::move(request));
  const host::Json reply = host::parse_json(response.body);
  if (!reply.is_object() || !host::find(reply.as_object(), "result")) {
    ++tally.send_failed;
    co_return std::string();
  }
  ++tally.answered;
  co_return task_id_of(reply);
}

// The operations of a client, one after another until the server has gone.
host::Task<void> client_loop(std::string url, int which, long long end_ns, Tally& tally) {
  long long id = which * 1'000'000LL;
  for (int turn = which; now_ns() < end_ns; ++turn) {
    try {
      switch (turn % 4) {
        case 0:
          co_await one_stream(url, stream_body(++id), tally);
          break;
        case 1:
          co_await one_send(url, true, tally, ++id);
          break;
        case 2: {
          std::string task_id = co_await one_send(url, false, tally, ++id);
          if (!task_id.empty()) {
            net::Request cancel = post(url, cancel_body(task_id, ++id), false);
            (void)co_await net::HttpClient().request(std::move(cancel));
          }
          break;
        }
        default: {
          // A stream, and a resubscription to its task beside it.
          std::string task_id;
          auto stream = host::create_task(
              one_stream(url, stream_body(++id), tally, [&task_id](std::string seen) { task_id = std::move(seen); }));
          while (task_id.empty() && !stream.done()) co_await host::sleep(0.005);
          std::exception_ptr failure;
          try {
            if (!task_id.empty())
              co_await one_stream(url, resubscribe_body(task_id, ++id), tally);
          } catch (...) {
            failure = std::current_exception();
          }
          // (The stream's task writes `task_id`: it ends before this frame does.)
          co_await stream.result();
          if (failure) std::rethrow_exception(failure);
          break;
        }
      }
    } catch (const host::ConnectionError&) {
      // Refused: the server has gone.
      ++tally.refused;
      co_return;
    } catch (const std::exception&) {
      ++tally.send_failed;
    }
  }
}

// `--url URL --clients N --seconds S`: prints its tally as one line.
int clients_role(const std::map<std::string, std::string>& args) {
  const std::string url = arg(args, "--url", "");
  const int clients = std::stoi(arg(args, "--clients", "48"));
  const long long end_ns = now_ns() + static_cast<long long>(std::stod(arg(args, "--seconds", "30")) * 1e9);
  Tally tally;
  host::run_blocking([&]() -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    net::ConnectionPool::of(executor).set_limits(net::PoolLimits{.max_per_origin = static_cast<std::size_t>(clients) * 2 + 8,
                                                                 .max_total = static_cast<std::size_t>(clients) * 2 + 8});
    std::vector<host::Task<void>> loops;
    for (int c = 0; c < clients; ++c) loops.push_back(client_loop(url, c, end_ns, tally));
    co_await host::gather(std::move(loops));
  }());
  std::printf("%lld %lld %lld %lld %lld %lld %lld %lld %lld\n", tally.streams, tally.final_event, tally.canceled,
              tally.clean_without_final, tally.cut, tally.sends, tally.answered, tally.send_failed, tally.refused);
  return 0;
}

// ---- the driver

struct Ending {
  bool exited = false;   // by itself
  int status = 0;        // exit status, or the signal that ended it
  bool signalled = false;
  double seconds = 0;    // from SIGTERM to its end (to the kill on a hang)
};

Ending terminate(pid_t pid, double hang_seconds) {
  const auto start = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  Ending ending;
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (elapsed() > hang_seconds) {
      ending.seconds = elapsed();
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return ending;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ending.seconds = elapsed();
  ending.exited = true;
  ending.signalled = WIFSIGNALED(status);
  ending.status = ending.signalled ? WTERMSIG(status) : WEXITSTATUS(status);
  return ending;
}

Tally read_tally(Child& child) {
  Tally t;
  std::istringstream line(read_line(child));
  line >> t.streams >> t.final_event >> t.canceled >> t.clean_without_final >> t.cut >> t.sends >> t.answered >>
      t.send_failed >> t.refused;
  reap(child);
  return t;
}

int driver(const std::map<std::string, std::string>& args) {
  const int rounds = std::stoi(arg(args, "--rounds", "30"));
  const unsigned io_threads = static_cast<unsigned>(std::stoul(arg(args, "--io-threads", "8")));
  const int clients = std::stoi(arg(args, "--clients", "96"));
  const int processes = std::max(1, std::stoi(arg(args, "--client-processes", "2")));
  const double load_seconds = std::stod(arg(args, "--load-seconds", "1.5"));
  const int idle_every = std::stoi(arg(args, "--idle-every", "3"));
  const double hang_seconds = std::stod(arg(args, "--hang-seconds", "10"));
  const std::string program =
      arg(args, "--server",
          (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "examples" /
           "hello_world_a2a_langgraph_server_lm_invoker")
              .string());
  if (!std::filesystem::exists(program)) {
    std::fprintf(stderr, "no server program %s (build the target hello_world_a2a_langgraph_server_lm_invoker)\n",
                 program.c_str());
    return 1;
  }

  Child model = spawn_self({"--role", "model", "--io-threads", "2"}, true);
  const std::string model_url = read_url(model);
  Child delay = spawn_self({"--role", "delay", "--upstream", model_url, "--delay", arg(args, "--model-delay", "0.5")}, true);
  const std::string delayed_url = read_url(delay);
  ::setenv("OPENAI_BASE_URL", delayed_url.c_str(), 1);
  ::setenv("OPENAI_API_KEY", "bench-key", 1);

  std::mt19937 random(12345);
  std::uniform_real_distribution<double> jitter(0.0, 0.5);
  int crashes = 0, hangs = 0, failed_exits = 0, streams_without_final = 0;
  std::vector<double> loaded_exits, idle_exits;
  std::printf("%-6s %-6s %-18s %9s %8s %8s %9s %8s %8s %8s\n", "round", "when", "ended", "exit s", "streams", "final",
              "canceled", "clean", "cut", "sends");
  for (int round = 1; round <= rounds; ++round) {
    const bool idle = idle_every > 0 && round % idle_every == 0;
    const std::uint16_t port = free_port();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string log_path = "/tmp/served_shutdown_round_" + std::to_string(round) + ".log";
    const pid_t server = start_server(program, port, io_threads, log_path);
    if (!wait_until_serving(base)) {
      std::fprintf(stderr, "round %d: the server did not serve within 30 s (log: %s)\n", round, log_path.c_str());
      ::kill(server, SIGKILL);
      ::waitpid(server, nullptr, 0);
      return 1;
    }
    const double seconds = load_seconds + jitter(random);
    std::vector<Child> loads;
    for (int p = 0; p < processes; ++p) {
      const int share = clients / processes + (p < clients % processes ? 1 : 0);
      // Under load the clients run until the server has gone; idle, they stop by themselves.
      loads.push_back(spawn_self({"--role", "clients", "--url", base + "/", "--clients", std::to_string(share),
                                  "--seconds", idle ? std::to_string(seconds) : std::string("60")},
                                 true));
    }
    Tally tally;
    auto add = [&tally](const Tally& t) {
      tally.streams += t.streams;
      tally.final_event += t.final_event;
      tally.canceled += t.canceled;
      tally.clean_without_final += t.clean_without_final;
      tally.cut += t.cut;
      tally.sends += t.sends;
    };
    Ending ending;
    if (idle) {
      for (auto& load : loads) add(read_tally(load));
      std::this_thread::sleep_for(std::chrono::seconds(1));
      ending = terminate(server, hang_seconds);
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      ending = terminate(server, hang_seconds);
      for (auto& load : loads) add(read_tally(load));
    }
    std::string how;
    bool failed = false;
    if (!ending.exited) {
      how = "hung (killed)";
      ++hangs;
      failed = true;
    } else if (ending.signalled) {
      how = "signal " + std::to_string(ending.status);
      ++crashes;
      failed = true;
    } else {
      how = "exit " + std::to_string(ending.status);
      if (ending.status != 0) {
        ++failed_exits;
        failed = true;
      }
    }
    const long long without_final = tally.clean_without_final + tally.cut;
    streams_without_final += static_cast<int>(without_final);
    failed = failed || without_final > 0;
    if (ending.exited) (idle ? idle_exits : loaded_exits).push_back(ending.seconds);
    std::printf("%-6d %-6s %-18s %9.3f %8lld %8lld %9lld %8lld %8lld %8lld\n", round, idle ? "idle" : "load",
                how.c_str(), ending.seconds, tally.streams, tally.final_event, tally.canceled, tally.clean_without_final,
                tally.cut, tally.sends);
    std::fflush(stdout);
    if (!failed) std::filesystem::remove(log_path);
  }
  stop(delay);
  stop(model);

  auto describe = [](std::vector<double> times) {
    if (times.empty()) return std::string("none");
    std::sort(times.begin(), times.end());
    char text[96];
    std::snprintf(text, sizeof text, "median %.3f s, max %.3f s (%zu rounds)", times[times.size() / 2], times.back(),
                  times.size());
    return std::string(text);
  };
  std::printf("\nrounds %d: crashes %d, hangs %d, other failing exits %d, streams ended without a final event %d\n",
              rounds, crashes, hangs, failed_exits, streams_without_final);
  std::printf("time to exit under load: %s\n", describe(loaded_exits).c_str());
  std::printf("time to exit when idle after load: %s\n", describe(idle_exits).c_str());
  return crashes + hangs + failed_exits + streams_without_final > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  return served_weather::run_role(argc, argv, "served shutdown bench",
                                  {{"model", model_role}, {"delay", delay_role}, {"clients", clients_role}, {"driver", driver}});
}
