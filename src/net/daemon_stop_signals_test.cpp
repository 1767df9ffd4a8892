// A server that goes on as a daemon, forked from a program that took the stop signals: stopped
// by SIGTERM, whatever it did with the descriptors it inherited.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "host/stop_signals.hpp"
#include "host/task.hpp"
#include "net/http_server.hpp"
#include "net/testing/http_test_helpers.hpp"

namespace net {
namespace {

struct DaemonForm {
  const char* name;
  // The classic form: every descriptor from 3 up closed, then its log opened (which takes 3).
  bool closes_its_descriptors;
  // Its own object, made right after the close, rather than the program's.
  bool takes_the_signals_itself;
};

// The daemon's log: one line a step, each written as it happens. A write that fails is said on
// standard error (the death test shows it) and makes the daemon end with status 1.
class DaemonLog {
 public:
  explicit DaemonLog(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600)) {}
  void line(const std::string& text) {
    const std::string whole = text + "\n";
    if (::write(fd_, whole.data(), whole.size()) != static_cast<ssize_t>(whole.size())) {
      std::fprintf(stderr, "the daemon's log lost \"%s\": %s\n", text.c_str(),
                   std::strerror(errno));
      lost_ = true;
    }
  }
  int fd() const { return fd_; }
  bool lost() const { return lost_; }

 private:
  int fd_;
  bool lost_ = false;
};

const char* const kDaemonLogLines = "starting\nlistening\nstopping on 15\nstopped\nexiting\n";

// The daemon: a session of its own, its standard output the program's pipe (where it says its
// port), serving on io threads of its own until it is stopped.
[[noreturn]] void serve_as_a_daemon(const DaemonForm& form, host::StopSignals& programs, int said,
                                    const std::string& log_path) {
  ::setsid();
  ::dup2(said, STDOUT_FILENO);
  if (form.closes_its_descriptors) ::close_range(3, ~0U, 0);
  std::unique_ptr<host::StopSignals> own;
  if (form.takes_the_signals_itself) own = std::make_unique<host::StopSignals>();
  host::StopSignals& signals = own ? *own : programs;
  DaemonLog log(log_path);
  // Made before its own signals' pipe, the log takes the first number the close left free.
  if (form.closes_its_descriptors && !form.takes_the_signals_itself && log.fd() != 3) {
    std::fprintf(stderr, "the daemon's log took descriptor %d\n", log.fd());
    std::_Exit(3);
  }
  log.line("starting");
  try {
    host::run_blocking([&]() -> host::Task<void> {
      HttpServer server(co_await boost::asio::this_coro::executor,
                        ServerOptions{.shutdown_timeout = 2.0, .io_threads = 2});
      server.add_route({"GET", "/", [](ServerRequest&) -> host::Task<ServerResponse> {
                          co_return ServerResponse::text("served");
                        }});
      server.listen("127.0.0.1", 0);
      // Called before the port is said: the program stops the daemon once it knows the port.
      host::Task<int> stop = signals.wait();
      const std::string port = std::to_string(server.port()) + "\n";
      (void)!::write(STDOUT_FILENO, port.data(), port.size());
      log.line("listening");
      const int number = co_await std::move(stop);
      log.line("stopping on " + std::to_string(number));
      co_await server.stop();
      log.line("stopped");
    }());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "the daemon failed: %s\n", error.what());
    std::_Exit(2);
  }
  log.line("exiting");
  std::_Exit(log.lost() ? 1 : 0);
}

// A client of the daemon that asks it once and stays connected (keep-alive) while it stops: the
// daemon's io threads then have a connection to tell of the stop, and tell its loop once they have.
// Returns the connection and what came back.
std::pair<int, std::string> ask_and_stay_connected(const std::string& port) {
  const int connection = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port.c_str())));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return {connection, ""};
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::write(connection, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
    return {connection, ""};
  std::string answer;
  char buffer[512];
  while (answer.find("served") == std::string::npos) {
    pollfd readable{connection, POLLIN, 0};
    if (::poll(&readable, 1, 5000) != 1) break;
    const ssize_t got = ::read(connection, buffer, sizeof buffer);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  return {connection, answer};
}

// True once the pipe is at its end (the daemon has exited), false after `seconds` without it.
bool pipe_ends_within(int fd, int seconds) {
  char buffer[256];
  while (true) {
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, seconds * 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return false;
    if (::read(fd, buffer, sizeof buffer) == 0) return true;
  }
}

std::string daemon_status_described(int status) {
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// What the death test's child does: takes the signals as a program does at its start, forks the
// daemon, asks it once and stops it with SIGTERM. Exits 0 when the daemon served, ended with
// status 0 well within its 2 s shutdown bound and logged every step, else says what went wrong.
[[noreturn]] void a_program_that_starts_a_daemon(const DaemonForm& form) {
  host::StopSignals signals;
  const std::filesystem::path log_name = "daemon-log-" + std::to_string(::getpid());
  const std::string log_path = (std::filesystem::temp_directory_path() / log_name).string();
  int said[2];
  if (::pipe2(said, O_CLOEXEC) != 0) std::_Exit(3);
  std::fflush(nullptr);  // what the test's output holds is written once, not again by the daemon
  const pid_t daemon = ::fork();
  if (daemon == 0) serve_as_a_daemon(form, signals, said[1], log_path);
  ::close(said[1]);
  std::string port;
  for (char c = 0; ::read(said[0], &c, 1) == 1 && c != '\n';) port += c;
  std::string wrong;
  const auto [connection, answer] = ask_and_stay_connected(port);
  if (answer.find("\r\n\r\nserved") == std::string::npos)
    wrong += "the daemon answered \"" + answer + "\"; ";
  const auto stopped_at = std::chrono::steady_clock::now();
  ::kill(daemon, SIGTERM);
  if (!pipe_ends_within(said[0], 10)) {
    wrong += "the daemon did not end within 10 s; ";
    ::kill(daemon, SIGKILL);
  }
  const double stop_seconds = testing::seconds_since(stopped_at);
  ::close(connection);
  int status = 0;
  while (::waitpid(daemon, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    wrong += "the daemon " + daemon_status_described(status) + "; ";
  if (stop_seconds >= 1.0) wrong += "its stop took " + std::to_string(stop_seconds) + " s; ";
  std::stringstream logged;
  logged << std::ifstream(log_path).rdbuf();
  std::filesystem::remove(log_path);
  if (logged.str() != kDaemonLogLines) wrong += "its log: \"" + logged.str() + "\"; ";
  if (wrong.empty()) std::_Exit(0);
  std::fprintf(stderr, "%s\n", wrong.c_str());
  std::_Exit(1);
}

// The classic daemon forks, starts a session, closes every descriptor from 3 up and opens its
// log: the descriptors the program's stop signals had are then the daemon's own files. Its stop,
// whether it waits on the program's object or makes its own after the close, leaves them alone.
TEST(DaemonStopSignals, ADaemonKeepsItsLogAndStopsAtOnceWhateverItClosed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<DaemonForm> forms = {
      {"keeps its descriptors", false, false},
      {"keeps its descriptors, takes the signals itself", false, true},
      {"closes 3 and up", true, false},
      {"closes 3 and up, then takes the signals itself", true, true},
  };
  for (const DaemonForm& form : forms) {
    SCOPED_TRACE(form.name);
    EXPECT_EXIT(a_program_that_starts_a_daemon(form), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace net
