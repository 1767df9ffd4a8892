// A small web application with error and trace reporting switched on by setup_telemetry, served
// on http://127.0.0.1:8585 on a background thread, then fetched route by route with `curl -i`,
// each answer logged. One route runs the LangGraph run example inside the request and answers
// what it printed; another always fails, for the error reporting to record.
//
// Set SENTRY_DSN, SENTRY_ENVIRONMENT, SENTRY_PROJECT, VERSION_NUMBER, BUILD_NUMBER and
// USE_OPENTELEMETRY first (also from the nearest ".env" file). TAVREN_EXAMPLE_PORT moves the
// server and its fetcher to another port.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "examples/run_frame/arithmetic_examples.hpp"
#include "examples/run_frame/environment.hpp"
#include "examples/run_frame/static_files.hpp"
#include "host/errors.hpp"
#include "host/sync.hpp"
#include "net/http_server.hpp"
#include "platform/duvo_core/telemetry/sentry_client.hpp"
#include "tavren_agents/sentry/sentry.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

extern char** environ;

using namespace tavren_agents;

namespace {

host::Logger& logger() {
  static host::Logger& instance =
      utils::LoggerManager::instance().get_logger("tavren_agents.examples.hello_world_sentry");
  return instance;
}

// Read once, after the telemetry settings have loaded the ".env" file.
struct AppSettings {
  std::string SENTRY_ENVIRONMENT;
  bool USE_OPENTELEMETRY = true;
};

const AppSettings& app_settings() {
  static const AppSettings values = [] {
    sentry::settings();
    AppSettings s;
    const char* environment = std::getenv("SENTRY_ENVIRONMENT");
    s.SENTRY_ENVIRONMENT = environment ? environment : "development";
    const char* use = std::getenv("USE_OPENTELEMETRY");
    std::string word = use ? use : "true";
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    s.USE_OPENTELEMETRY = word == "true";
    return s;
  }();
  return values;
}

std::uint16_t port() { return examples::run_frame::example_port(8585); }

constexpr std::string_view TITLE = "Duvo SDK - Sentry with Open Telemetry";
constexpr std::string_view DESCRIPTION = "This is a simple FastAPI app to test Sentry with Open Telemetry.";
constexpr std::string_view VERSION = "0.0.1";

// The reference documentation page: the application and its routes with their tags.
std::string docs_page(const std::vector<std::pair<std::string, std::string>>& routes) {
  std::string html = "<!DOCTYPE html><html><head><title>" + std::string(TITLE) + "</title></head><body><h1>" +
                     std::string(TITLE) + " " + std::string(VERSION) + "</h1><p>" + std::string(DESCRIPTION) +
                     "</p><ul>";
  for (const auto& [path, tag] : routes) html += "<li>GET " + path + " [" + tag + "]</li>";
  return html + "</ul></body></html>";
}

// Create and configure the FastAPI application.
std::vector<net::Route> create_app() {
  std::vector<net::Route> app;
  const std::vector<std::pair<std::string, std::string>> documented = {
      {"/", "Root"}, {"/langgraph-hello-world", "LangGraph"}, {"/test-telemetry", "Root"}, {"/raise-error", "Root"}};
  app.push_back({"GET", "/docs", [documented](net::ServerRequest&) -> host::Task<net::ServerResponse> {
                   co_return net::ServerResponse::text(docs_page(documented), 200, "text/html; charset=utf-8");
                 }});
  if (std::filesystem::is_directory("static")) app.push_back(examples::run_frame::static_files_route("/static", "static"));
  const auto index = [](net::ServerRequest&) -> host::Task<net::ServerResponse> {
    const AppSettings& s = app_settings();
    host::JsonObject body = s.USE_OPENTELEMETRY
                                ? host::JsonObject{{"message", "Application running with Sentry + OpenTelemetry."},
                                                   {"telemetry_mode", "Sentry with OpenTelemetry"},
                                                   {"environment", s.SENTRY_ENVIRONMENT}}
                                : host::JsonObject{{"message", "Application running with Sentry only (no OpenTelemetry)."},
                                                   {"telemetry_mode", "Sentry only"},
                                                   {"environment", s.SENTRY_ENVIRONMENT}};
    co_return net::ServerResponse::json(body);
  };
  const auto langgraph_hello_world = [](net::ServerRequest&) -> host::Task<net::ServerResponse> {
    // Standard output goes to a buffer while the example runs; whatever happens, the kept stream
    // is put back.
    std::ostringstream buffer;
    std::streambuf* kept = std::cout.rdbuf(buffer.rdbuf());
    std::exception_ptr failure;
    try {
      co_await examples::run_frame::langgraph_example();
    } catch (...) {
      failure = std::current_exception();
    }
    std::cout.rdbuf(kept);
    if (failure) std::rethrow_exception(failure);
    co_return net::ServerResponse::json(host::JsonObject{{"output", buffer.str()}});
  };
  const auto test_telemetry = [](net::ServerRequest&) -> host::Task<net::ServerResponse> {
    co_return net::ServerResponse::json(host::JsonObject{{"message", "Telemetry test endpoint called."},
                                                         {"using_opentelemetry", app_settings().USE_OPENTELEMETRY},
                                                         {"check", "Check your Sentry dashboard for traces."}});
  };
  const auto raise_error = [](net::ServerRequest&) -> host::Task<net::ServerResponse> {
    throw host::RuntimeError("This is a test error for Sentry!");
    co_return net::ServerResponse::json(host::JsonObject{});
  };
  app.push_back({"GET", "/", index});
  app.push_back({"GET", "/langgraph-hello-world", langgraph_hello_world});
  app.push_back({"GET", "/test-telemetry", test_telemetry});
  app.push_back({"GET", "/raise-error", raise_error});
  // The reporting traces the routes it is given, so it comes once they are all in place.
  sentry::setup_telemetry(app);
  return app;
}

// Run the FastAPI server. `started` gets the empty text once it listens, or the reason it cannot.
void run_server(std::promise<std::string>& started) {
  bool listening = false;
  try {
    host::run_blocking([&]() -> host::Task<void> {
      net::HttpServer server(host::current_executor());
      server.add_routes(create_app());
      server.listen("127.0.0.1", port());
      // The application runs in this system's own HTTP server, and the line says so, as the
      // example A2A servers' lines do.
      logger().info("HTTP server running on http://127.0.0.1:{}", server.port());
      listening = true;
      started.set_value("");
      host::AsyncEvent forever;
      co_await forever.wait();
    }());
  } catch (...) {
    // Whatever the failure is (not only a std::exception), main waits for this answer.
    if (!listening)
      started.set_value("Could not serve on 127.0.0.1:" + std::to_string(port()) + ": " +
                        host::describe(std::current_exception()));
  }
}

// `curl -i <url>`: its standard output, its exit status ignored. host::OSError when it cannot start.
std::string curl(const std::string& url) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw host::OSError("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  std::array<std::string, 3> args = {"curl", "-i", url};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "curl", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw host::OSError(std::string("[Errno ") + std::to_string(rc) + "] " + std::strerror(rc) + ": 'curl'");
  }
  std::string text;
  char chunk[4096];
  // A read or a wait that a signal interrupts is taken up again: only the end of curl's output ends it.
  for (;;) {
    const ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(out[0]);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return text;
}

// Fetch all endpoints from the server.
void fetch_endpoints() {
  const std::string base_url = "http://127.0.0.1:" + std::to_string(port());
  for (const std::string path : {"/", "/langgraph-hello-world", "/test-telemetry", "/raise-error"}) {
    try {
      logger().info("{}", curl(base_url + path));
    } catch (const std::exception& e) {
      logger().error("Error fetching {}: {}", path, e.what());
    }
  }
}

// What the reporting client still holds (the "/raise-error" report above all) is sent before the
// process ends; it sends from a thread of its own.
void flush_reports() {
  if (auto client = duvo_core::telemetry::current_client()) client->flush(5.0);
}

}  // namespace

int main() {
  app_settings();
  // A port it cannot use ends it here, at once, before the server's thread and the fetcher read it.
  try {
    port();
  } catch (const host::ValueError& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 2;
  }
  auto started = std::make_shared<std::promise<std::string>>();
  std::future<std::string> listening = started->get_future();
  std::thread([started] { run_server(*started); }).detach();
  // The 2 seconds are the least it waits: it also waits until the server listens, so that a slow
  // start is not four failed fetches and a port it cannot listen on ends it with the reason.
  const auto wait_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  const std::string failure = listening.get();
  std::cout.flush();
  if (!failure.empty()) {
    logger().error("{}", failure);
    std::fflush(nullptr);
    _exit(1);
  }
  std::this_thread::sleep_until(wait_until);
  fetch_endpoints();
  flush_reports();
  // The server thread ends with the process, as a daemon thread would.
  std::cout.flush();
  std::fflush(nullptr);
  _exit(0);
}
