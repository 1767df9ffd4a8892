/*
 * Checks how an MCPConnectionManager picks a transport, retries, holds a connection and notices
 * its loss. The peers are a command that cannot start, this test binary run as a stdio server, and
 * an HTTP server on loopback behind a gateway that misbehaves on demand. Asynchronous cases run as
 * coroutines under run_async, and error_of turns a thrown error into a value so that the checks
 * after it still run. Captured log records are the main evidence: the manager writes one warning
 * per failed attempt, so counting warnings counts failures. A capture therefore has to be fresh
 * for each case.
 */
#include "tavren_agents/mcp/client/connection_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/errors.hpp"
#include "net/http_server.hpp"
#include "platform/mcp/streamable_http_server.hpp"
#include "platform/mcp/testing/async_test.hpp"
#include "platform/mcp/testing/gateway.hpp"
#include "platform/mcp/testing/sample_server.hpp"
#include "tavren_agents/mcp/client/client_test_support.hpp"
#include "tavren_agents/mcp/client/persistent_session.hpp"

MCP_TESTING_SELF_SERVER();

namespace tavren_agents::mcp::client {
namespace {

using ::mcp::testing::error_of;
using ::mcp::testing::is_error;
using ::mcp::testing::run_async;
using testing::config_of;

// An explicit name is lower-cased and its underscores become hyphens before the lookup, so
// "Streamable_HTTP" finds "streamable-http" and wins over the "/sse" ending of the URL. Without a
// usable name, "command" comes before "url", and only a URL whose last four characters are exactly
// "/sse" means SSE: "/sse/" and "/SSE" both give HTTP.
TEST(ConnectionManager, ChoosesTheTransportFromTheConfiguration) {
  struct Case {
    std::string config;
    std::string_view expected;
    bool warns;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"transport": "Streamable_HTTP", "url": "http://h/sse"})", TransportType::HTTP, false},
           {R"({"transport": "SSE", "url": "http://h"})", TransportType::SSE, false},
           {R"({"transport": "STDIO", "url": "http://h"})", TransportType::STDIO, false},
           {R"({"transport": "websocket", "url": "http://h/sse"})", TransportType::SSE, true},
           {R"({"transport": "", "url": "http://h/mcp"})", TransportType::HTTP, false},
           {R"({"command": "x", "url": "http://h/sse"})", TransportType::STDIO, false},
           {R"({"url": "http://h/sse/"})", TransportType::HTTP, false},
           {R"({"url": "http://h/SSE"})", TransportType::HTTP, false},
           {R"({})", TransportType::STDIO, false},
       }) {
    testing::LogCapture logs;
    MCPConnectionManager manager("s", config_of(c.config));
    EXPECT_EQ(manager._get_transport_type(), c.expected) << c.config;
    // An empty "transport" counts as not given and goes to auto-detection silently; only a
    // non-empty name missing from the alias table is warned about.
    EXPECT_EQ(logs.messages(host::LogLevel::WARNING).size(), c.warns ? 1u : 0u) << c.config;
  }
  testing::LogCapture logs;
  MCPConnectionManager manager("s", config_of(R"({"transport": "websocket", "url": "http://h/sse"})"));
  (void)manager._get_transport_type();
  EXPECT_EQ(logs.messages(host::LogLevel::WARNING),
            std::vector<std::string>{"Unknown explicit transport 'websocket'. Falling back to auto-detection."});
}

TEST(ConnectionManager, RetriesWithADoublingDelayThenGivesUpWithTheLastError) {
  run_async([]() -> host::Task<void> {
    struct Case {
      int max_retries;
      std::size_t attempts;
    };
    // "max_retries" counts all attempts, the first included: 3 gives three attempts, not four.
    // Zero and -2 are raised to 1, so the run still ends with an outcome.
    for (const Case& c : {Case{3, 3}, Case{1, 1}, Case{0, 1}, Case{-2, 1}}) {
      testing::LogCapture logs;
      MCPConnectionManager manager(
          "ghost", config_of(R"({"command": "no-such-mcp-server", "initial_retry_delay": 0.02, "max_retries": )" +
                             std::to_string(c.max_retries) + "}"));
      auto started = std::chrono::steady_clock::now();
      std::string message;
      auto error = co_await error_of(manager.start());
      double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      EXPECT_TRUE(is_error<host::ConnectionError>(error, &message));
      // rfind with position 0 can only match at the start, which makes this a prefix check. What
      // follows the prefix is the reason the last attempt failed, and its wording is left open.
      EXPECT_EQ(message.rfind("Failed to establish connection to ghost after " + std::to_string(c.attempts) +
                                  " attempts: STDIO connection failed for ghost: ",
                              0),
                0u)
          << message;
      // The last failure is warned about too, because the warning is written before the manager
      // decides whether a retry is left.
      EXPECT_EQ(logs.messages(host::LogLevel::WARNING).size(), c.attempts) << c.max_retries;
      // Three attempts have two waits between them and one attempt has none. Only a lower bound is
      // checked, since a busy machine can make the run longer.
      if (c.attempts == 3) {
        EXPECT_GE(elapsed, 0.06);  // waits of 0.02 and 0.04
      }
      EXPECT_FALSE(manager.is_connected());
      // start() throws as soon as the failed run sets its ready event, which may be before the
      // background task has finished cleaning up; stop() waits for that end.
      co_await manager.stop();
    }
  });
}

// With neither "command" nor "url" the choice falls to stdio, which then lacks its command. That
// ValueError is rethrown ahead of the general handler, so the five permitted attempts are not
// used.
TEST(ConnectionManager, AConfigurationFaultIsNotRetried) {
  run_async([]() -> host::Task<void> {
    testing::LogCapture logs;
    MCPConnectionManager manager("x", config_of(R"({"max_retries": 5})"));
    std::string message;
    auto error = co_await error_of(manager.start());
    EXPECT_TRUE(is_error<host::ValueError>(error, &message));
    EXPECT_EQ(message, "Command is required for stdio transport");
    // The warning belongs to the path that may retry, so its absence shows that the error left at
    // the first attempt. The single error line comes from _fail_run.
    EXPECT_TRUE(logs.messages(host::LogLevel::WARNING).empty());
    EXPECT_EQ(logs.messages(host::LogLevel::ERROR),
              std::vector<std::string>{"Connection failed for x: Command is required for stdio transport"});
  });
}

// The connection line comes first; "max_retries" is read when the attempts begin and
// "initial_retry_delay" only when a retry is due.
TEST(ConnectionManager, RetrySettingsAreReadWhenTheyAreUsed) {
  run_async([]() -> host::Task<void> {
    struct Case {
      std::string settings;
      std::size_t warnings;
      std::string error;
    };
    const std::string refused = "Failed to establish connection to x after 1 attempts: STDIO connection failed for x: ";
    // Text "3" is refused before the first attempt, hence no warning. With one attempt no retry
    // falls due, so the bad delay goes unnoticed and the connection error is reported. With two,
    // the first failure is warned about, then reading the delay raises an error that replaces the
    // connection error.
    for (const Case& c : std::vector<Case>{
             {R"("max_retries": "3")", 0, "The \"max_retries\" setting must be an integer"},
             {R"("max_retries": 1, "initial_retry_delay": "soon")", 1, refused},
             {R"("max_retries": 2, "initial_retry_delay": "soon")", 1,
              "The \"initial_retry_delay\" setting must be a number of seconds"},
         }) {
      testing::LogCapture logs;
      MCPConnectionManager manager("x", config_of(R"({"command": "no-such-mcp-server", )" + c.settings + "}"));
      std::string message;
      auto error = co_await error_of(manager.start());
      EXPECT_TRUE(is_error<std::exception>(error, &message));
      EXPECT_EQ(message.substr(0, c.error.size()), c.error) << c.settings;
      const auto info = logs.messages(host::LogLevel::INFO);
      // The guard turns a missing line into a failed comparison instead of calling front() on an
      // empty vector.
      EXPECT_EQ(info.empty() ? "" : info.front(),
                "Establishing connection to x via stdio (URL: N/A, Command: no-such-mcp-server)");
      EXPECT_EQ(logs.messages(host::LogLevel::WARNING).size(), c.warnings) << c.settings;
      co_await manager.stop();
    }
  });
}

TEST(ConnectionManager, HoldsTheConnectionUntilStoppedAndNoticesWhenItBreaks) {
  run_async([]() -> host::Task<void> {
    testing::PidFile pids("mcp-manager");
    MCPConnectionManager manager("self", testing::self_server_config("serve", pids));
    co_await manager.stop();  // never started: returns at once
    EXPECT_FALSE(manager.is_connected());
    auto first = co_await manager.start();
    EXPECT_TRUE(first.read != nullptr);
    EXPECT_TRUE(manager.is_connected());
    // Waits up to about 3 seconds for the first server to write its id. Stopped earlier, it might
    // never write one, and the later check for two ids would fail.
    for (int i = 0; i < 300 && pids.pids().empty(); ++i) co_await host::sleep(0.01);
    co_await manager.stop();
    EXPECT_FALSE(manager.is_connected());
    co_await manager.stop();

    // The same manager can be started again after a stop: each start() makes a new run with its
    // own events and task.
    auto second = co_await manager.start();
    EXPECT_TRUE(manager.is_connected());
    // The owner's session reads the stream all the time; the end of the stream is the signal.
    auto reader = host::create_task([](std::shared_ptr<::mcp::ReadStream> read) -> host::Task<void> {
      // The stream is a parameter and not a capture, so the coroutine's own frame keeps it alive
      // after the temporary lambda is gone.
      while (co_await read->receive()) {
      }
    }(second.read));
    // A server writes its id once it runs; start() itself only waits for the process to start.
    for (int i = 0; i < 300 && pids.pids().size() < 2; ++i) co_await host::sleep(0.01);
    auto started = pids.pids();
    // EXPECT is used because the ASSERT macros contain a plain return, which a coroutine does not
    // allow.
    EXPECT_EQ(started.size(), 2u);
    // Signal 0 still reaches a zombie, so ESRCH means that the first server has exited and has
    // also been reaped.
    EXPECT_TRUE(testing::process_gone(started.front()));
    // The server dies underneath: the run ends by itself and the child is reaped.
    ::kill(started.back(), SIGKILL);
    for (int i = 0; i < 200 && manager.is_connected(); ++i) co_await host::sleep(0.01);
    EXPECT_FALSE(manager.is_connected());
    // is_connected can turn false as soon as the transport reports the loss, while the run's task
    // still has its closing to do. stop() waits for that, so the next check does not come too
    // early.
    co_await manager.stop();
    EXPECT_TRUE(testing::process_gone(started.back()));
    // The stream's end says how the server ended.
    std::exception_ptr ending = co_await error_of(reader.result());
    std::string message;
    EXPECT_TRUE(is_error<host::ConnectionError>(ending, &message));
    // A process killed by a signal is reported as 128 plus the signal number: SIGKILL is 9, so the
    // text holds 137.
    EXPECT_NE(message.find(" with status " + std::to_string(128 + SIGKILL)), std::string::npos) << message;
  });
}

// Runs `act` when the attempts' logger says `text`: what a server does once the first attempt has
// failed, without a sleep.
class OnLogLine final : public host::Handler {
 public:
  OnLogLine(std::string text, std::function<void()> act) : text_(std::move(text)), act_(std::move(act)) {}

 protected:
  void emit(host::LogRecord& record) override {
    // A prefix is enough because the record goes on with the cause. With " failed" in the text,
    // "Connection attempt 1 failed" cannot match attempt 10.
    if (record.get_message().starts_with(text_)) act_();
  }

 private:
  std::string text_;
  std::function<void()> act_;
};

// A loopback port that takes no connection: its listener's backlog is full with one it never
// accepts, so the kernel drops every further attempt and a connect waits out its time.
class FullBacklog {
 public:
  FullBacklog() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The order matters: the port starts as 0, so bind takes a free one, and getsockname writes it
    // into the address that connect then uses. The kernel completes the filler's connection
    // without an accept, so this blocking connect returns.
    const bool ready = listener_ >= 0 && filler_ >= 0 &&
                       ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::listen(listener_, 0) == 0 &&
                       ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                       ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!ready) throw host::OSError("could not fill a listener's backlog");
    port_ = ntohs(address.sin_port);
  }
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;
  // The filler stays open as long as the object lives, because its connection is what occupies the
  // queue.
  ~FullBacklog() {
    if (filler_ >= 0) ::close(filler_);
    if (listener_ >= 0) ::close(listener_);
  }
  int port() const noexcept { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

// A streamable-HTTP server behind a gateway that does one thing or another with the requests. The
// handshake is the connection attempt: no other request reaches the server before it. It is tried
// again while the server cannot be reached, its gateway answers 502, 503 or 504, or the gateway
// takes the connection and cuts it before any byte of an answer (a published container port or a
// tunnel while nothing listens behind it); any other answer ends the attempts. Whatever happens to
// a request the client never sends does not matter.
TEST(ConnectionManager, AStreamableHttpAttemptIsTheHandshakeAndOnlyAServerNotUpIsTriedAgain) {
  using Gateway = ::mcp::testing::Gateway;
  using Act = Gateway::Act;
  run_async([]() -> host::Task<void> {
    auto app = ::mcp::testing::make_sample_server();
    ::mcp::StreamableHttpServer endpoint(*app);
    net::HttpServer server(host::current_executor());
    server.add_routes(endpoint.routes());
    server.listen("127.0.0.1", 0);
    bool up = false;  // for the gateways whose server comes up after the failed attempts
    const auto on_options = [](Act act, int status = 0) {
      return [act, status](std::string_view method) {
        return method == "OPTIONS" ? Gateway::Answer{act, status} : Gateway::Answer{};
      };
    };
    // The flag is captured by reference, so the gateway's answer changes in the middle of a case
    // once the flag is set.
    const auto until_up = [&up](Act act) {
      return [&up, act](std::string_view) { return up ? Gateway::Answer{} : Gateway::Answer{act}; };
    };
    struct Case {
      const char* what;
      std::optional<Gateway::Decide> gateway;  // none: nothing listens
      std::size_t failed_attempts;
      std::string error;  // empty: connects after the failed attempts
      bool full_backlog = false;  // without a gateway: a listener that takes no connection
      double timeout = 2;
    };
    // Each layer puts its own text in front: the session, then the manager, then the transport.
    // The 3 is the default of "max_retries", which these configurations leave out.
    const std::string not_reached = "Failed to initialize MCP session for web: Failed to establish connection to web after 3 attempts: "
                                    "HTTP connection failed for web: ";
    // In the "closed at once" case, the warning for attempt 2 sets the flag, so attempt 3, the
    // last one allowed, connects. A 401 ends the run without a warning, and its message has no
    // "after 3 attempts" part.
    const std::vector<Case> cases{
        {"nothing listens", std::nullopt, 3, not_reached + "Failed connecting to 127.0.0.1:"},
        {"nothing takes the connection", std::nullopt, 3, not_reached + "Timed out connecting to 127.0.0.1:", true, 0.2},
        {"502 until the server is up",
         [&up](std::string_view) { return up ? Gateway::Answer{} : Gateway::Answer{Act::answer, 502}; }, 1, ""},
        {"closed at once until the server is up", until_up(Act::close_at_once), 2, ""},
        {"closed once the request is read until the server is up", until_up(Act::close), 2, ""},
        {"reset until the server is up", until_up(Act::reset), 2, ""},
        {"503 all along", [](std::string_view) { return Gateway::Answer{Act::answer, 503}; }, 3,
         not_reached + "Server answered HTTP 503"},
        {"401", [](std::string_view) { return Gateway::Answer{Act::answer, 401}; }, 0,
         "Failed to initialize MCP session for web: HTTP connection failed for web: Server answered HTTP 401"},
        {"OPTIONS closed", on_options(Act::close), 0, ""},
        {"OPTIONS reset", on_options(Act::reset), 0, ""},
        {"OPTIONS never answered", on_options(Act::hold), 0, ""},
        {"OPTIONS answered 405", on_options(Act::answer, 405), 0, ""},
        {"POST alone answered",
         [](std::string_view method) { return method == "POST" ? Gateway::Answer{} : Gateway::Answer{Act::close}; }, 0, ""},
    };
    host::Logger& attempts = utils::LoggerManager::instance().get_logger("tavren_agents.mcp.client.connection_manager");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      up = false;
      // The server comes up once the case's last failed attempt has been told.
      auto server_comes_up = std::make_shared<OnLogLine>(
          "Connection attempt " + std::to_string(std::max<std::size_t>(c.failed_attempts, 1)) + " failed", [&up] { up = true; });
      attempts.add_handler(server_comes_up);
      std::optional<Gateway> gateway;
      if (c.gateway) gateway.emplace(host::current_executor(), server.port(), *c.gateway);
      std::optional<FullBacklog> full;
      if (c.full_backlog) full.emplace();
      const std::string url = gateway ? gateway->url("/mcp")
                              : full  ? "http://127.0.0.1:" + std::to_string(full->port()) + "/mcp"
                                      : "http://127.0.0.1:1/mcp";
      testing::LogCapture logs;
      // The short timeout suits the full backlog, where every attempt waits it out: three waits of
      // 0.2 plus delays of 0.01 and 0.02 come to about 0.63 seconds.
      auto session = std::make_shared<PersistentMCPSession>(
          "web", config_of(R"({"url": ")" + url + R"(", "initial_retry_delay": 0.01, "timeout": )" +
                           std::to_string(c.timeout) + "}"));
      std::string message;
      const std::exception_ptr error = co_await error_of(session->initialize());
      const std::vector<std::string> said = logs.all();
      if (c.error.empty()) {
        // The streamed part is evaluated only when the check fails; the comma expression first
        // fills the message and then prints it.
        EXPECT_FALSE(error) << (is_error<std::exception>(error, &message), message);
        EXPECT_TRUE(session->is_initialized());
        EXPECT_EQ(logs.count("Connection established on attempt " + std::to_string(c.failed_attempts + 1)), 1u)
            << ::testing::PrintToString(said);
      } else {
        EXPECT_TRUE(is_error<host::ConnectionError>(error, &message));
        EXPECT_TRUE(message.starts_with(c.error)) << message;
      }
      EXPECT_EQ(logs.messages(host::LogLevel::WARNING).size(), c.failed_attempts) << ::testing::PrintToString(said);
      EXPECT_EQ(logs.count("Connected to web via HTTP"), c.error.empty() ? 1u : 0u) << ::testing::PrintToString(said);
      if (gateway) {
        EXPECT_EQ(gateway->methods().empty() ? "" : gateway->methods().front(), "POST");
        // No OPTIONS request ever arrives, which is why the cases that spoil only OPTIONS connect
        // at the first attempt.
        EXPECT_EQ(std::count(gateway->methods().begin(), gateway->methods().end(), "OPTIONS"), 0);
      }
      // Disconnecting comes before the gateway is destroyed at the end of the round, since the
      // session's requests pass through it.
      co_await session->disconnect();
      // A handler left behind would bring the server up too soon: the one from the 502 case fires
      // on attempt 1, while the next case expects two failures.
      attempts.remove_handler(server_comes_up);
    }
    endpoint.close();
    co_await server.stop();
  });
}

}  // namespace
}  // namespace tavren_agents::mcp::client
