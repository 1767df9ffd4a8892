// What a served agent holds once its tasks have ended, and what it allocates for each: the
// example weather server (hello_world_a2a_langgraph_server, from this build's examples/, on the
// machine's cores), its model the scripted model server, which answers the weather tool's result
// with a long text streamed in pieces. For each answer (3 MB and 30 KB in pieces of 1 KB, and the
// one-line weather answer) and each way of asking (message/send, message/stream) it runs 15 tasks
// one after another, each on a connection of its own (so that they spread over the server's io
// threads as the tasks of many clients do), waits 15 s and reads the server's anonymous resident
// memory (RssAnon of /proc/PID/status: the heap, not the program's pages). Held per task is what
// that grew by over the tasks, over their count, beside the JSON of one stored task (tasks/get).
// Before the tasks, one task with the one-line answer on each io thread and 15 s of rest: what a
// thread sets up for its first task (its allocator arena and caches, its pool's connection to the
// model) is not counted as held by the tasks.
//
// The bytes allocated per task are the allocator's own count of what it handed out, each
// request at its size class: the sum over jemalloc's size classes of the requests times the
// class's size, before and after the tasks. The example shows no counters, so the same agent is
// served by this program too (role "server", built as the example builds it, with a route
// /bench/allocator that reads them), with the allocator's thread caches off so that every request
// reaches the counts (what the program asks for is the same with them). Beside them, "live/task":
// what those counts hold in use per task once the tasks are over.
//
//   build/default/bench/tavren_agents_served_memory_bench [--tasks 15] [--idle-seconds 15]
//       [--io-threads N] [--only "3 MB send,3 MB stream,..."] [--server PATH]
//
// It prints each figure beside its goal: held per task at most 1.5 times the stored JSON (the
// 3 MB and 30 KB answers), allocated per task at most 4 times the answer (the 3 MB answer
// streamed). The one-line answer has no goal but today's figure. (Held per task by answers up to
// 32 KB is mostly what each io thread's allocator cache keeps of the copies freed: bounded per
// thread, it shrinks per task as more tasks reach the same threads, --tasks 60.)
#include "served_weather_processes.hpp"
// (first: it includes the agent headers, which name the SDK as a2a:: inside tavren_agents)

#include <boost/json/serialize.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/codec.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "net/http_client.hpp"
#include "scripted_model_server/chat_completions_format.hpp"

extern "C" int mallctl(const char* name, void* old_value, size_t* old_size, void* new_value, size_t new_size)
    __attribute__((weak));

namespace {

using namespace served_weather;

// ---- the allocator's counts (in the server role)

template <class T>
T allocator_value(const std::string& name) {
  T value{};
  std::size_t size = sizeof value;
  if (mallctl(name.c_str(), &value, &size, nullptr, 0) != 0) return T{};
  return value;
}

// The statistics are read as they stood at the last refresh.
void refresh_allocator_stats() {
  std::uint64_t epoch = 1;
  std::size_t size = sizeof epoch;
  mallctl("epoch", &epoch, &size, &epoch, size);
}

// Bytes the allocator has handed out since the program began, each request at its size class,
// over every arena. 0 when the program runs without jemalloc.
std::uint64_t bytes_handed_out() {
  if (!mallctl) return 0;
  refresh_allocator_stats();
  const std::string all_arenas = "stats.arenas.4096.";  // MALLCTL_ARENAS_ALL: the arenas merged
  std::uint64_t total = 0;
  const auto classes = [&](const char* count_name, const char* kind, const char* stats_kind) {
    const unsigned count = allocator_value<unsigned>(count_name);
    for (unsigned i = 0; i < count; ++i) {
      const std::string index = std::to_string(i);
      total += allocator_value<std::uint64_t>(all_arenas + stats_kind + "." + index + ".nrequests") *
               allocator_value<std::size_t>(std::string("arenas.") + kind + "." + index + ".size");
    }
  };
  classes("arenas.nbins", "bin", "bins");
  classes("arenas.nlextents", "lextent", "lextents");
  return total;
}

// Bytes the program holds allocated now.
std::uint64_t bytes_in_use() {
  if (!mallctl) return 0;
  refresh_allocator_stats();
  return allocator_value<std::size_t>("stats.allocated");
}

// ---- the roles

// `--answer-bytes N --piece-bytes P`: the weather tool call, then an answer of N bytes of text
// streamed in pieces of P bytes.
std::string answer_text(std::size_t bytes) {
  if (bytes == 0) return kWeatherAnswer;
  const std::string sentence = "The weather in Jakarta is 32 degrees, partly cloudy with high humidity. ";
  std::string text;
  text.reserve(bytes);
  while (text.size() < bytes) text.append(sentence, 0, std::min(sentence.size(), bytes - text.size()));
  return text;
}

// What the model answers a request that ends with the weather tool's result: the long answer,
// or the one-line one when the user's question is the warm-up's.
constexpr std::string_view kWarmUpQuestion = "Warm up: what is the weather in Jakarta?";

bool asks_warm_up(const host::JsonObject& body) {
  const host::Json* messages = body.if_contains("messages");
  if (!messages || !messages->is_array()) return false;
  for (const host::Json& message : messages->as_array()) {
    const host::Json* content = message.is_object() ? message.as_object().if_contains("content") : nullptr;
    if (content && content->is_string() && content->as_string() == kWarmUpQuestion) return true;
  }
  return false;
}

scripted_model_server::ScriptedTurn answer_turn(std::size_t answer_bytes, std::size_t piece_bytes) {
  const std::string text = answer_text(answer_bytes);
  host::JsonArray chunks;
  for (std::size_t at = 0; at < text.size(); at += piece_bytes) chunks.emplace_back(text.substr(at, piece_bytes));
  return scripted_model_server::ScriptedTurn::from_json(host::JsonObject{{"chunks", std::move(chunks)}});
}

// `--answer-bytes N --piece-bytes P`: the scripted model server's chat completions in conversation
// mode, the weather tool call and then an answer of N bytes of text in pieces of P bytes (the
// one-line answer for the warm-up question).
int long_answer_model_role(const std::map<std::string, std::string>& args) {
  const std::size_t answer_bytes = std::stoull(arg(args, "--answer-bytes", "0"));
  const std::size_t piece_bytes = std::stoull(arg(args, "--piece-bytes", "1024"));
  const auto call = scripted_model_server::ScriptedTurn::from_json(host::JsonObject{
      {"tool_calls", host::JsonArray{host::JsonObject{{"name", "weather_tool"},
                                                      {"args", host::JsonObject{{"city", "Jakarta"}}}}}}});
  const auto answer = answer_turn(answer_bytes, piece_bytes);
  const auto warm_up_answer = answer_turn(0, piece_bytes);
  std::atomic<std::size_t> calls{0};
  host::run_blocking([&]() -> host::Task<void> {
    net::HttpServer server(co_await boost::asio::this_coro::executor, net::ServerOptions{.io_threads = 2});
    server.add_route({"POST", "/v1/chat/completions",
                      [&](net::ServerRequest& request) -> host::Task<net::ServerResponse> {
                        namespace format = scripted_model_server::chat_completions;
                        const host::JsonObject body = host::parse_json(request.body).as_object();
                        const auto& turn = !format::ends_with_tool_result(body) ? call
                                           : asks_warm_up(body)                 ? warm_up_answer
                                                                                : answer;
                        const std::string model = host::get_string(body, "model");
                        const host::Json* stream = body.if_contains("stream");
                        if (!stream || !stream->is_bool() || !stream->as_bool())
                          co_return format::whole_answer(model, turn, ++calls);
                        const host::Json* options = body.if_contains("stream_options");
                        const host::Json* include = options && options->is_object()
                                                        ? options->as_object().if_contains("include_usage")
                                                        : nullptr;
                        const bool usage = include && include->is_bool() && include->as_bool();
                        co_return format::streamed_answer(model, turn, ++calls, usage);
                      }});
    server.listen("127.0.0.1", 0);
    co_await until_signalled(server.base_url() + "/v1");
    co_await server.stop();
  }());
  return 0;
}

// The example's agent, built as hello_world_a2a_langgraph_server builds it, served through
// to_a2a on `--io-threads N`, with GET /bench/allocator: {"handed_out": bytes, "live": bytes}.
int counted_server_role(const std::map<std::string, std::string>& args) {
  ::setenv("OPENAI_BASE_URL", arg(args, "--model-url", "").c_str(), 1);
  ::setenv("OPENAI_API_KEY", "bench-key", 1);
  const unsigned threads = static_cast<unsigned>(std::stoul(arg(args, "--io-threads", "1")));
  host::run_blocking([&]() -> host::Task<void> {
    using namespace tavren_agents;
    namespace frame = examples::frame;
    net::HttpServer server(co_await boost::asio::this_coro::executor,
                           net::ServerOptions{.shutdown_timeout = 2.0, .io_threads = threads});
    server.listen("127.0.0.1", 0);
    frame::ServerCommandLine command_line{.host = "127.0.0.1", .port = server.port(), .io_threads = threads};
    auto card = frame::make_agent_card(
        frame::weather_card_spec("WeatherAgent", "A weather agent that provides weather information for cities."),
        command_line);
    langchain_core::ChatModelPtr model = frame::chat_openai("gpt-4.1", {.temperature = 0, .streaming = true});
    auto served = frame::make_agent<agent::LangGraphAgent>(
        "WeatherAgent",
        "You are a weather agent that provides weather information for cities. Always use the weather_tool for "
        "looking up weather data. Format your responses clearly and professionally.",
        model, {examples::tools::weather_tool()});
    agent::ToA2AOptions options;
    options.io_threads = threads;
    agent::A2AWebApplication app = served->to_a2a(std::move(card), std::move(options));
    server.add_routes(std::move(app.routes));
    server.add_route({"GET", "/bench/allocator", [](net::ServerRequest&) -> host::Task<net::ServerResponse> {
                        co_return net::ServerResponse::json(
                            host::JsonObject{{"handed_out", bytes_handed_out()}, {"live", bytes_in_use()}});
                      }});
    co_await until_signalled(server.base_url());
    co_await server.stop();
  }());
  return 0;
}

// ---- the driver

struct Case {
  std::string name;
  std::size_t answer_bytes = 0;  // 0: the one-line weather answer
  std::string method;            // message/send or message/stream
  bool held_goal = true;         // held per task at most 1.5 times the stored JSON
  bool allocated_goal = false;   // allocated per task at most 4 times the answer
};

const std::vector<Case>& all_cases() {
  static const std::vector<Case> cases{
      {"3 MB send", 3u << 20, "message/send", true, false},
      {"3 MB stream", 3u << 20, "message/stream", true, true},
      {"30 KB send", 30u << 10, "message/send", true, false},
      {"30 KB stream", 30u << 10, "message/stream", true, false},
      {"one line send", 0, "message/send", false, false},
      {"one line stream", 0, "message/stream", false, false},
  };
  return cases;
}

constexpr std::string_view kQuestion = "What is the weather in Jakarta?";

std::string task_request(const std::string& method, int id, std::string_view question) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
         R"(","params":{"message":{"role":"user","messageId":")" + host::uuid4() +
         R"(","parts":[{"kind":"text","text":")" + std::string(question) + R"("}],"kind":"message"}}})";
}

const host::Json* path(const host::Json& value, std::initializer_list<const char*> keys) {
  const host::Json* at = &value;
  for (const char* key : keys) {
    if (!at->is_object()) return nullptr;
    at = at->as_object().if_contains(key);
    if (!at) return nullptr;
  }
  return at;
}

// The text of the first part of the task's first artifact (empty when it has none).
std::string first_artifact_text(const host::Json& task) {
  const host::Json* artifacts = path(task, {"artifacts"});
  if (!artifacts || !artifacts->is_array() || artifacts->as_array().empty()) return {};
  const host::Json* text = path(artifacts->as_array().front(), {"parts"});
  if (!text || !text->is_array() || text->as_array().empty()) return {};
  const host::Json* value = path(text->as_array().front(), {"text"});
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

struct TaskOutcome {
  std::string task_id;
  bool completed = false;
  std::size_t answer_bytes = 0;  // the answer artifact's text as the client got it
};

// One task, on a connection of its own (each run_blocking has a loop, and so a pool, of its own).
TaskOutcome one_task(const std::string& url, const std::string& method, int id,
                     std::string_view question = kQuestion) {
  return host::run_blocking([&]() -> host::Task<TaskOutcome> {
    TaskOutcome outcome;
    net::Request request;
    request.method = "POST";
    request.url = url;
    request.body = task_request(method, id, question);
    request.headers = {{"Content-Type", "application/json"}};
    if (method == "message/send") {
      net::Response response = co_await net::HttpClient().request(std::move(request));
      const host::Json body = host::parse_json(response.body);
      const host::Json* result = path(body, {"result"});
      if (!result) co_return outcome;
      const host::Json* state = path(*result, {"status", "state"});
      outcome.completed = state && state->is_string() && state->as_string() == "completed";
      if (const host::Json* task_id = path(*result, {"id"}); task_id && task_id->is_string())
        outcome.task_id = std::string(task_id->as_string());
      outcome.answer_bytes = first_artifact_text(*result).size();
      co_return outcome;
    }
    request.headers.push_back({"Accept", "text/event-stream"});
    auto response = co_await net::HttpClient().open_stream(std::move(request));
    auto events = response.sse_events();
    while (auto event = co_await events.next()) {
      const host::Json data = host::parse_json(event->data);
      const host::Json* result = path(data, {"result"});
      if (!result) continue;
      if (const host::Json* task_id = path(*result, {"taskId"}); task_id && task_id->is_string())
        outcome.task_id = std::string(task_id->as_string());
      const host::Json* kind = path(*result, {"kind"});
      if (kind && kind->is_string() && kind->as_string() == "artifact-update") {
        // The closing piece holds the whole answer.
        host::JsonObject as_task{{"artifacts", host::JsonArray{*path(*result, {"artifact"})}}};
        outcome.answer_bytes = first_artifact_text(as_task).size();
      }
      const host::Json* state = path(*result, {"status", "state"});
      if (const host::Json* final = path(*result, {"final"}); final && final->is_bool() && final->as_bool())
        outcome.completed = state && state->is_string() && state->as_string() == "completed";
    }
    co_return outcome;
  }());
}

// The compact JSON of the stored task, as tasks/get returns it (0 when it cannot be read).
std::size_t stored_task_json_bytes(const std::string& url, const std::string& task_id) {
  return host::run_blocking([&]() -> host::Task<std::size_t> {
    net::Request request;
    request.method = "POST";
    request.url = url;
    request.body = R"({"jsonrpc":"2.0","id":1,"method":"tasks/get","params":{"id":")" + task_id + R"("}})";
    request.headers = {{"Content-Type", "application/json"}};
    net::Response response = co_await net::HttpClient().request(std::move(request));
    const host::Json body = host::parse_json(response.body);
    const host::Json* result = path(body, {"result"});
    co_return result ? boost::json::serialize(*result).size() : 0;
  }());
}

// RssAnon of the process, in bytes.
std::int64_t anonymous_resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) != 0) continue;
    std::istringstream fields(line.substr(8));
    std::int64_t kilobytes = 0;
    fields >> kilobytes;
    return kilobytes * 1024;
  }
  return -1;
}

// The allocator's counts of the server role: {"handed_out", "live"}.
struct AllocatorCounts {
  std::uint64_t handed_out = 0;
  std::uint64_t live = 0;
};

AllocatorCounts allocator_counts(const std::string& base) {
  return host::run_blocking([&]() -> host::Task<AllocatorCounts> {
    net::Response response = co_await net::HttpClient().get(base + "/bench/allocator");
    const host::JsonObject counts = host::parse_json(response.body).as_object();
    co_return AllocatorCounts{counts.at("handed_out").to_number<std::uint64_t>(),
                              counts.at("live").to_number<std::uint64_t>()};
  }());
}

struct Settings {
  int tasks = 15;
  double idle_seconds = 15;
  unsigned io_threads = 1;
  std::size_t piece_bytes = 1024;
  std::string program;
};

struct Figures {
  std::size_t answer_bytes = 0;
  std::size_t stored_json = 0;
  double held_per_task = 0;       // RssAnon of the example
  double live_per_task = 0;       // bytes the server role's allocator counts as in use
  double allocated_per_task = 0;  // bytes it handed out
  int failed = 0;
};

// Runs `count` tasks of the case; counts those that did not complete with the whole answer.
int run_tasks(const std::string& url, const Case& c, int count, std::size_t answer_bytes, std::string& last_task_id) {
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    const TaskOutcome outcome = one_task(url, c.method, i + 1);
    if (!outcome.completed || outcome.answer_bytes != answer_bytes) ++failed;
    if (!outcome.task_id.empty()) last_task_id = outcome.task_id;
  }
  return failed;
}

// One task with the one-line answer on each io thread (connections go to the threads in turn),
// so that what a thread sets up once for its first task is not counted as what tasks hold.
int warm_up(const std::string& url, const Settings& settings) {
  int failed = 0;
  for (unsigned i = 0; i < settings.io_threads; ++i)
    if (!one_task(url, "message/send", 1, kWarmUpQuestion).completed) ++failed;
  return failed;
}

void idle(const Settings& settings) {
  std::this_thread::sleep_for(std::chrono::duration<double>(settings.idle_seconds));
}

Figures measure(const Case& c, const Settings& settings) {
  Figures figures;
  figures.answer_bytes = answer_text(c.answer_bytes).size();
  Child model = spawn_self({"--role", "model", "--answer-bytes", std::to_string(c.answer_bytes), "--piece-bytes",
                            std::to_string(settings.piece_bytes)},
                           true);
  const std::string model_url = read_url(model);
  ::setenv("OPENAI_BASE_URL", model_url.c_str(), 1);
  ::setenv("OPENAI_API_KEY", "bench-key", 1);

  // What the example holds.
  const std::uint16_t port = free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const char* log = "/tmp/served_memory_bench.log";
  const pid_t example = start_server(settings.program, port, settings.io_threads, log);
  if (!wait_until_serving(url)) {
    std::fprintf(stderr, "%s: the example did not serve within 30 s (log: %s)\n", c.name.c_str(), log);
    std::exit(1);
  }
  figures.failed += warm_up(url + "/", settings);
  idle(settings);
  const std::int64_t before = anonymous_resident_bytes(example);
  std::string last_task_id;
  figures.failed += run_tasks(url + "/", c, settings.tasks, figures.answer_bytes, last_task_id);
  idle(settings);
  const std::int64_t after = anonymous_resident_bytes(example);
  figures.held_per_task = static_cast<double>(after - before) / settings.tasks;
  figures.stored_json = stored_task_json_bytes(url + "/", last_task_id);
  ::kill(example, SIGTERM);
  ::waitpid(example, nullptr, 0);

  // What the same agent allocates, counted by the allocator with its thread caches off.
  ::setenv("MALLOC_CONF", "tcache:false", 1);
  Child counted = spawn_self(
      {"--role", "server", "--model-url", model_url, "--io-threads", std::to_string(settings.io_threads)}, true);
  ::unsetenv("MALLOC_CONF");
  const std::string counted_url = read_url(counted);
  figures.failed += warm_up(counted_url + "/", settings);
  const AllocatorCounts counted_before = allocator_counts(counted_url);
  figures.failed += run_tasks(counted_url + "/", c, settings.tasks, figures.answer_bytes, last_task_id);
  const AllocatorCounts counted_after = allocator_counts(counted_url);
  figures.allocated_per_task =
      static_cast<double>(counted_after.handed_out - counted_before.handed_out) / settings.tasks;
  figures.live_per_task =
      (static_cast<double>(counted_after.live) - static_cast<double>(counted_before.live)) / settings.tasks;
  stop(counted);
  stop(model);
  return figures;
}

// "3.15 MB", "31.2 kB", "66 B".
std::string size_text(double bytes) {
  char text[32];
  if (std::abs(bytes) >= 1e6) std::snprintf(text, sizeof text, "%.2f MB", bytes / 1e6);
  else if (std::abs(bytes) >= 1e3) std::snprintf(text, sizeof text, "%.1f kB", bytes / 1e3);
  else std::snprintf(text, sizeof text, "%.0f B", bytes);
  return text;
}

// "1.62 (<= 1.5) missed" for a goal, "1.62" beside a case without one.
std::string against_goal(double ratio, double goal, bool has_goal) {
  char text[48];
  if (has_goal) std::snprintf(text, sizeof text, "%.2f (<= %g) %s", ratio, goal, ratio <= goal ? "met" : "missed");
  else std::snprintf(text, sizeof text, "%.2f", ratio);
  return text;
}

int driver(const std::map<std::string, std::string>& args) {
  Settings settings;
  settings.tasks = std::stoi(arg(args, "--tasks", "15"));
  settings.idle_seconds = std::stod(arg(args, "--idle-seconds", "15"));
  settings.io_threads = static_cast<unsigned>(
      std::stoul(arg(args, "--io-threads", std::to_string(std::max(1u, std::thread::hardware_concurrency())))));
  settings.piece_bytes = std::stoull(arg(args, "--piece-bytes", "1024"));
  settings.program = arg(args, "--server",
                         (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "examples" /
                          "hello_world_a2a_langgraph_server")
                             .string());
  if (!std::filesystem::exists(settings.program)) {
    std::fprintf(stderr, "no server program %s (build the target hello_world_a2a_langgraph_server)\n",
                 settings.program.c_str());
    return 1;
  }
  const std::string only = arg(args, "--only", "");
  std::printf("%d tasks each after one warm-up task per io thread, held read %.0f s after the last; answers in "
              "pieces of %zu bytes; %u io threads\n",
              settings.tasks, settings.idle_seconds, settings.piece_bytes, settings.io_threads);
  std::printf("%-16s %9s %11s %10s %-22s %10s %11s %s\n", "answer", "answer", "stored JSON", "held/task",
              "held/JSON (goal)", "live/task", "alloc/task", "alloc/answer (goal)");
  int missed = 0;
  for (const Case& c : all_cases()) {
    if (!only.empty() && ("," + only + ",").find("," + c.name + ",") == std::string::npos) continue;
    const Figures f = measure(c, settings);
    const double held_ratio = f.stored_json ? f.held_per_task / static_cast<double>(f.stored_json) : 0;
    const double allocated_ratio = f.allocated_per_task / static_cast<double>(f.answer_bytes);
    if ((c.held_goal && held_ratio > 1.5) || (c.allocated_goal && allocated_ratio > 4)) ++missed;
    std::printf("%-16s %9s %11s %10s %-22s %10s %11s %s%s\n", c.name.c_str(), size_text(f.answer_bytes).c_str(),
                size_text(f.stored_json).c_str(), size_text(f.held_per_task).c_str(),
                against_goal(held_ratio, 1.5, c.held_goal).c_str(), size_text(f.live_per_task).c_str(),
                size_text(f.allocated_per_task).c_str(), against_goal(allocated_ratio, 4, c.allocated_goal).c_str(),
                f.failed ? (" (" + std::to_string(f.failed) + " tasks failed)").c_str() : "");
    std::fflush(stdout);
  }
  std::printf("%s\n", missed ? "goals missed" : "every goal met");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return served_weather::run_role(
      argc, argv, "served memory bench",
      {{"model", long_answer_model_role}, {"server", counted_server_role}, {"driver", driver}});
}
