#include "tavren_agents/mcp/client/persistent_session.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "host/errors.hpp"
#include "net/http_server.hpp"
#include "platform/mcp/streamable_http_server.hpp"
#include "platform/mcp/testing/async_test.hpp"
#include "platform/mcp/testing/sample_server.hpp"
#include "platform/mcp/testing/self_server.hpp"
#include "tavren_agents/mcp/client/testing/allocation_count.hpp"
#include "tavren_agents/mcp/client/client_test_support.hpp"

namespace tavren_agents::mcp::client {
namespace {

using ::mcp::testing::error_of;
using ::mcp::testing::is_error;
using ::mcp::testing::run_async;

std::string text_of(const ::mcp::CallToolResult& r) { return std::get<::mcp::TextContent>(r.content.at(0)).text; }

TEST(PersistentSession, HandshakesOnceAndServesFromTheCache) {
  run_async([]() -> host::Task<void> {
    testing::PidFile pids("mcp-session-once");
    testing::LogCapture logs;
    auto session = std::make_shared<PersistentMCPSession>("self", testing::self_server_config("serve", pids));
    EXPECT_FALSE(session->is_initialized());
    std::vector<host::Task<void>> both;
    both.push_back(session->initialize());
    both.push_back(session->initialize());
    co_await host::gather(std::move(both));
    EXPECT_TRUE(session->is_initialized());
    EXPECT_EQ(session->get_tools_count(), 6u);
    auto tools = co_await session->list_tools();
    tools.clear();
    EXPECT_EQ(session->get_tools_count(), 6u);
    EXPECT_EQ(pids.pids().size(), 1u);
    int handshakes = 0;
    for (const auto& m : logs.messages(host::LogLevel::INFO)) handshakes += m == "Initializing persistent session for self";
    EXPECT_EQ(handshakes, 1);

    // A tool error is a result; a failed call on a live connection keeps the session.
    host::JsonObject none;
    auto failed = co_await session->call_tool("fail", none);
    EXPECT_TRUE(failed.isError);
    std::string message;
    auto unknown = co_await error_of(session->call_tool("nope", none));
    EXPECT_TRUE(is_error<host::ConnectionError>(unknown, &message));
    EXPECT_EQ(message, "Tool call 'nope' failed on self: Unknown tool: nope");
    EXPECT_TRUE(session->is_initialized());

    co_await session->disconnect();
    EXPECT_EQ(session->get_tools_count(), 0u);
    EXPECT_FALSE(session->is_initialized());
    EXPECT_TRUE(testing::process_gone(pids.pids().front()));
    co_await session->disconnect();  // again: nothing to close, nothing raised
  });
}

TEST(PersistentSession, AServerKilledBetweenCallsIsReplacedOnTheNextCall) {
  run_async([]() -> host::Task<void> {
    testing::PidFile pids("mcp-session-killed");
    testing::LogCapture logs;
    auto session = std::make_shared<PersistentMCPSession>("self", testing::self_server_config("serve", pids));
    host::JsonObject none;
    auto first = text_of(co_await session->call_tool("whoami", none));
    ::kill(std::stoi(first), SIGKILL);
    for (int i = 0; i < 200 && session->is_initialized(); ++i) co_await host::sleep(0.01);

    auto second = text_of(co_await session->call_tool("whoami", none));
    EXPECT_NE(first, second);
    EXPECT_TRUE(logs.contains("Reconnecting session for self"));
    // The cache belongs to the new server process.
    auto tools = co_await session->list_tools();
    auto whoami = std::find_if(tools.begin(), tools.end(), [](const ::mcp::Tool& t) { return t.name == "whoami"; });
    EXPECT_EQ(whoami->description, std::optional<std::string>("Server process " + second));
    co_await session->disconnect();
    for (pid_t pid : pids.pids()) EXPECT_TRUE(testing::process_gone(pid));

    // A server whose output a helper of its own holds open, or all three of its pipes: the reader
    // never sees that output end, and in the second case no write finds the input gone either. The
    // call after the server's death learns of it, at once, and fails; the one after it, sent at
    // once, goes to a new server.
    for (const std::string mode : {"held-output", "held-pipes"}) {
      SCOPED_TRACE(mode);
      testing::PidFile held_pids("mcp-session-" + mode);
      auto held = std::make_shared<PersistentMCPSession>("held", testing::self_server_config(mode, held_pids));
      auto third = text_of(co_await held->call_tool("whoami", none));
      ::mcp::testing::kill_and_see_it_end(std::stoi(third));
      std::exception_ptr failure;
      bool waited_on = false;
      try {
        // Bounded only so that a call left waiting fails the test instead of holding it.
        failure = co_await host::wait_for(error_of(held->call_tool("whoami", none)), 20.0);
      } catch (const host::TimeoutError&) {
        waited_on = true;
      }
      if (waited_on) {
        ADD_FAILURE() << "the call still waits after 20 s";
        co_await held->disconnect();
        continue;
      }
      std::string message;
      EXPECT_TRUE(is_error<host::ConnectionError>(failure, &message));
      // Told by the write that finds the input gone, or by the reader that sees the server's end.
      EXPECT_TRUE(message.starts_with("Tool call 'whoami' failed on held: ")) << message;
      EXPECT_NE(message.find("the server command '"), std::string::npos) << message;
      EXPECT_NE(message.find("exited with status " + std::to_string(128 + SIGKILL)), std::string::npos) << message;
      auto fourth = text_of(co_await held->call_tool("whoami", none));
      EXPECT_NE(fourth, third);
      EXPECT_TRUE(logs.contains("Reconnecting session for held"));
      co_await held->disconnect();
      EXPECT_EQ(held_pids.pids().size(), 4u);  // two servers, each with its helper
      for (pid_t pid : held_pids.pids()) EXPECT_TRUE(::mcp::testing::process_ended(pid));
    }
  });
}

// A reply whose stream is cut off before its end, as when the connection breaks after the
// server has run the call.
net::ServerResponse cut_off_reply() {
  net::ServerResponse response = net::ServerResponse::stream(
      host::make_generator<std::string>([](host::Yield<std::string>) -> host::Task<> {
        throw host::ConnectionError("reset");
        co_return;
      }),
      "text/event-stream");
  return response;
}

// Three calls in flight on one streamable-HTTP session, and the reply to one of them lost after
// the server ran it: that call fails with the connection's error, the other two are answered, and
// the session goes on (the next call uses it as it is).
TEST(PersistentSession, ALostReplyIsTheErrorOfItsOwnCallAlone) {
  run_async([]() -> host::Task<void> {
    auto app = ::mcp::testing::make_sample_server();
    ::mcp::StreamableHttpServerOptions options;
    options.json_response = true;
    ::mcp::StreamableHttpServer endpoint(*app, options);
    net::HttpServer server(host::current_executor());
    struct Script {
      int held = 0;
      host::AsyncEvent both_held, release;
      int lost_ran = 0;
    };
    auto script = std::make_shared<Script>();
    for (auto route : endpoint.routes()) {
      route.handler = [script, inner = route.handler](net::ServerRequest& r) -> host::Task<net::ServerResponse> {
        if (r.body.find("\"neighbour\"") != std::string::npos) {
          if (++script->held == 2) script->both_held.set();
          co_await script->release.wait();
        }
        net::ServerResponse response = co_await inner(r);
        if (r.body.find("\"lost\"") == std::string::npos) co_return response;
        ++script->lost_ran;
        co_return cut_off_reply();
      };
      server.add_route(std::move(route));
    }
    server.listen("127.0.0.1", 0);
    auto session = std::make_shared<PersistentMCPSession>(
        "web", testing::config_of(R"({"url": ")" + server.base_url() + R"(", "max_retries": 1})"));
    co_await session->initialize();

    host::JsonObject neighbour{{"message", "neighbour"}};
    host::JsonObject lost{{"message", "lost"}};
    auto first = host::create_task(session->call_tool("echo", neighbour));
    auto second = host::create_task(session->call_tool("echo", neighbour));
    co_await host::wait_for(script->both_held.wait(), 10.0);
    std::string message;
    auto failed = co_await host::wait_for(error_of(session->call_tool("echo", lost)), 10.0);
    EXPECT_TRUE(is_error<host::ConnectionError>(failed, &message));
    EXPECT_TRUE(message.starts_with("Tool call 'echo' failed on web: Peer closed the connection")) << message;
    EXPECT_EQ(script->lost_ran, 1);
    // The next call goes out while the neighbours are still held: a session taken for lost would
    // be set up afresh here, closing the connection under them.
    host::JsonObject next{{"message", "next"}};
    auto answered = co_await host::wait_for(session->call_tool("echo", next), 10.0);
    EXPECT_EQ(text_of(answered), "Echo: next");
    script->release.set();
    for (auto* call : {&first, &second}) {
      auto answer = co_await host::wait_for(call->result(), 10.0);
      EXPECT_EQ(text_of(answer), "Echo: neighbour");
    }
    EXPECT_TRUE(session->is_initialized());
    co_await session->disconnect();
    endpoint.close();
    co_await server.stop();
  });
}

// A port on which nothing listens (yet).
std::uint16_t unused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// Starts `server` listening on `port` as the first connection attempt is reported failed: the
// server comes up between the first attempt and the second.
class ListenOnFirstFailure final : public host::Handler {
 public:
  ListenOnFirstFailure(net::HttpServer& server, std::uint16_t port) : server_(server), port_(port) {}

 protected:
  void emit(host::LogRecord& record) override {
    if (record.get_message().starts_with("Connection attempt 1 failed")) server_.listen("127.0.0.1", port_);
  }

 private:
  net::HttpServer& server_;
  std::uint16_t port_;
};

// A streamable-HTTP server that is not up at the first attempt: the attempts go on as configured
// until it answers, and "Connected" is said once, when the handshake has been answered, which
// establishes the attempt. One that never comes up fails after the attempts, without a word of
// being connected.
TEST(PersistentSession, AStreamableHttpServerNotUpYetIsRetriedAndSaidConnectedOnceItIs) {
  run_async([]() -> host::Task<void> {
    const std::uint16_t port = unused_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    const std::string refused = "Connection attempt 1 failed: HTTP connection failed for web: Failed connecting to 127.0.0.1:" +
                                std::to_string(port);
    auto app = ::mcp::testing::make_sample_server();
    ::mcp::StreamableHttpServer endpoint(*app);
    net::HttpServer server(host::current_executor());
    server.add_routes(endpoint.routes());
    {
      testing::LogCapture logs;
      auto session = std::make_shared<PersistentMCPSession>(
          "web", testing::config_of(R"({"url": ")" + url + R"(", "max_retries": 2, "initial_retry_delay": 0.01})"));
      std::string message;
      EXPECT_TRUE(is_error<host::ConnectionError>(co_await error_of(session->initialize()), &message));
      EXPECT_TRUE(message.starts_with("Failed to initialize MCP session for web: Failed to establish connection to web "
                                      "after 2 attempts: HTTP connection failed for web: Failed connecting to "))
          << message;
      EXPECT_EQ(logs.count("Connected to web via HTTP"), 0u);
    }
    auto opener = std::make_shared<ListenOnFirstFailure>(server, port);
    host::Logger& attempts = utils::LoggerManager::instance().get_logger("tavren_agents.mcp.client.connection_manager");
    attempts.add_handler(opener);
    testing::LogCapture logs;
    auto session = std::make_shared<PersistentMCPSession>(
        "web", testing::config_of(R"({"url": ")" + url + R"(", "initial_retry_delay": 0.01})"));
    co_await session->initialize();
    attempts.remove_handler(opener);
    EXPECT_TRUE(session->is_initialized());
    const std::vector<std::string> said = logs.all();
    const auto at = [&said](std::string_view text) {
      return std::find_if(said.begin(), said.end(), [text](const std::string& m) { return m.starts_with(text); }) - said.begin();
    };
    EXPECT_EQ(logs.count("Connected to web via HTTP"), 1u) << ::testing::PrintToString(said);
    EXPECT_LT(at(refused), at("Connected to web via HTTP")) << ::testing::PrintToString(said);
    EXPECT_LT(at("Connected to web via HTTP"), at("Connection established on attempt 2")) << ::testing::PrintToString(said);
    EXPECT_EQ(logs.count("Connection established on attempt 1"), 0u);
    co_await session->disconnect();
    endpoint.close();
    co_await server.stop();
  });
}

TEST(PersistentSession, AHandshakeCutOffByATimeBoundLeavesNothingRunning) {
  run_async([]() -> host::Task<void> {
    testing::PidFile pids("mcp-session-mute");
    auto session = std::make_shared<PersistentMCPSession>("mute", testing::self_server_config("mute", pids));
    bool timed_out = false;
    try {
      co_await host::wait_for(session->initialize(), 0.3);
    } catch (const host::TimeoutError&) {
      timed_out = true;
    }
    EXPECT_TRUE(timed_out);
    EXPECT_FALSE(session->is_initialized());
    auto started = pids.pids();
    EXPECT_EQ(started.size(), 1u);
    for (int i = 0; i < 300 && !started.empty() && !testing::process_gone(started.front()); ++i)
      co_await host::sleep(0.01);
    for (pid_t pid : started) EXPECT_TRUE(testing::process_gone(pid));
  });
}

// A session cut off twice (the second cancellation lands while its clean-up runs), owned by a
// std::shared_ptr or not: the call waits the clean-up out before it lets go of the session's lock
// (an initialize waiting for it would set the session up under the clean-up) and, unowned, of the
// session itself. When the call has ended, its server is gone.
TEST(PersistentSession, ASessionCancelledTwiceFinishesItsCleanUpFirst) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "unshared");
    run_async([shared]() -> host::Task<void> {
      testing::PidFile pids("mcp-session-twice");
      bool clean = false;
      auto run = [](testing::PidFile& files, bool& clean_after, bool owned) -> host::Task<void> {
        auto config = testing::self_server_config("mute", files);
        std::optional<PersistentMCPSession> unowned;
        std::shared_ptr<PersistentMCPSession> session_owned;
        PersistentMCPSession* session = nullptr;
        if (owned) {
          session_owned = std::make_shared<PersistentMCPSession>("mute", config);
          session = session_owned.get();
        } else {
          session = &unowned.emplace("mute", config);
        }
        try {
          co_await session->initialize();
        } catch (const host::CancelledError&) {
          clean_after = !session->is_initialized();
          throw;
        }
      };
      auto task = host::create_task(run(pids, clean, shared));
      for (int i = 0; i < 300 && pids.pids().empty(); ++i) co_await host::sleep(0.01);
      co_await host::sleep(0.05);
      task.cancel();
      co_await host::sleep(0.01);
      task.cancel();
      bool cancelled = false;
      try {
        co_await task.result();
      } catch (const host::CancelledError&) {
        cancelled = true;
      }
      EXPECT_TRUE(cancelled);
      EXPECT_TRUE(clean);
      auto started = pids.pids();
      EXPECT_EQ(started.size(), 1u);
      for (pid_t pid : started) EXPECT_TRUE(testing::process_gone(pid));
    });
  }
}

TEST(PersistentSession, AFailedHandshakeReportsTheCauseAndCleansUp) {
  run_async([]() -> host::Task<void> {
    testing::LogCapture logs;
    auto session = std::make_shared<PersistentMCPSession>(
        "ghost", tavren_tools::MCPConfiguration(host::JsonObject{{"command", "no-such-mcp-server"}, {"max_retries", 1}}));
    std::string message;
    auto error = co_await error_of(session->initialize());
    EXPECT_TRUE(is_error<host::ConnectionError>(error, &message));
    EXPECT_EQ(message.rfind("Failed to initialize MCP session for ghost: Failed to establish connection to ghost after 1 "
                            "attempts: STDIO connection failed for ghost: ",
                            0),
              0u)
        << message;
    EXPECT_FALSE(session->is_initialized());
    EXPECT_EQ(session->get_tools_count(), 0u);
  });
}

// Servers whose process starts and ends at once: the connection is made, and the set-up then fails
// with the command, its exit status and the end of what it wrote on its standard error.
TEST(PersistentSession, AServerThatEndsAtOnceIsReportedWithItsStatusAndStandardError) {
  struct Case {
    const char* config;
    const char* report;
    const char* ending;
  };
  const std::vector<Case> cases{
      {R"({"command": "env", "args": ["tavren-no-such-mcp-server"]})",
       "the server command 'env' exited at once with status 127; the end of its standard error: env: ",
       "tavren-no-such-mcp-server': No such file or directory"},
      {R"({"command": "sh", "args": ["-c", "echo 'Reading config.toml' >&2; echo 'config.toml: no such file' >&2; exit 3"]})",
       "the server command 'sh' exited at once with status 3; the end of its standard error: Reading config.toml\n"
       "config.toml: no such file",
       "no such file"},
  };
  for (const auto& c : cases) {
    run_async([&]() -> host::Task<void> {
      testing::LogCapture logs;
      auto session = std::make_shared<PersistentMCPSession>("broken", testing::config_of(c.config));
      std::string message;
      auto error = co_await error_of(session->initialize());
      EXPECT_TRUE(is_error<host::ConnectionError>(error, &message));
      EXPECT_EQ(message.rfind("Failed to initialize MCP session for broken: ", 0), 0u) << message;
      EXPECT_NE(message.find(c.report), std::string::npos) << message;
      EXPECT_TRUE(message.ends_with(c.ending)) << message;
      EXPECT_TRUE(logs.contains("Connection established on attempt 1"));
      EXPECT_FALSE(session->is_initialized());
    });
  }
}

// A call's arguments are written out for its debug line only when debug is on. The text of the
// arguments alone ends in a buffer of a size of its own (the server's request, written whole, is
// longer): with debug off a call makes no allocation of that size.
TEST(PersistentSession, ACallWritesItsArgumentsForTheDebugLineOnlyWithDebugOn) {
  if (!testing::allocation_hooks_available()) GTEST_SKIP() << "needs a sanitizer's allocation hooks";
  run_async([]() -> host::Task<void> {
    testing::PidFile pids("mcp-session-debug-args");
    auto session = std::make_shared<PersistentMCPSession>("self", testing::self_server_config("serve", pids));
    co_await session->initialize();
    const host::JsonObject arguments{{"payload", std::string(1 << 20, 'x')}};
    testing::AllocationTally text_alone{.min_size = 1 << 20};
    {
      testing::CountAllocations counting(text_alone);
      (void)host::to_json_text(arguments);
    }
    auto allocations_of_that_size = [&]() -> host::Task<std::size_t> {
      host::JsonObject copy = arguments;
      testing::AllocationTally tally{.min_size = text_alone.largest, .max_size = text_alone.largest};
      {
        testing::CountAllocations counting(tally);
        (void)co_await session->call_tool("whoami", std::move(copy));
      }
      co_return tally.count;
    };
    const std::size_t debug_off = co_await allocations_of_that_size();
    std::size_t debug_on = 0;
    {
      testing::LogCapture logs;
      debug_on = co_await allocations_of_that_size();
      EXPECT_TRUE(logs.contains("Tool 'whoami' completed successfully"));
    }
    EXPECT_EQ(debug_off, 0u);
    EXPECT_GT(debug_on, 0u);
    co_await session->disconnect();
  });
}

}  // namespace
}  // namespace tavren_agents::mcp::client
