#include "tavren_agents/mcp/client/base_mcp_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <thread>

#include "host/errors.hpp"
#include "host/loop_tasks.hpp"
#include "host/testing/loop_threads.hpp"
#include "host/sync.hpp"
#include "platform/mcp/fast_mcp.hpp"
#include "platform/mcp/testing/async_test.hpp"
#include "tavren_agents/mcp/client/testing/allocation_count.hpp"
#include "tavren_agents/mcp/client/client_test_support.hpp"
#include "tavren_agents/mcp/client/testing/held_handshake_server.hpp"

namespace tavren_agents::mcp::client {
namespace {

using ::mcp::testing::error_of;
using ::mcp::testing::is_error;
using ::mcp::testing::run_async;

class TestClient : public BaseMCPClient {
 public:
  explicit TestClient(tavren_tools::MCPServerMap servers) : BaseMCPClient(std::move(servers)) {}
};

// The client's live sessions, counted on the sessions loop: they belong to it, and the test runs
// on a loop of its own.
host::Task<void> count_active_sessions_into(const BaseMCPClient& client, std::size_t& out) {
  out = client.active_sessions().size();
  co_return;
}

host::Task<std::size_t> active_session_count(const BaseMCPClient& client) {
  std::size_t count = 0;
  co_await host::run_on(sessions_loop(), count_active_sessions_into(client, count));
  co_return count;
}

tavren_tools::MCPServerMap servers_named(std::vector<std::string> names) {
  tavren_tools::MCPServerMap out;
  for (auto& n : names) out.emplace_back(n, tavren_tools::MCPConfiguration(host::JsonObject{{"command", "x"}}));
  return out;
}

tavren_tools::MCPResource resource(std::optional<std::string> server, bool annotated = true) {
  tavren_tools::MCPResource r{"file:///doc", "doc", std::nullopt, std::nullopt, std::nullopt};
  if (annotated) r.annotations = tavren_tools::MCPResourceAnnotations{server, {}};
  return r;
}

TEST(BaseMCPClient, ResolvesTheServerOfAResource) {
  const std::string unconfigured = "Resource annotation requested server 'Z' which is not configured; falling back";
  auto several = [](const std::string& first) {
    return "Multiple MCP servers configured but resource provided no annotation; defaulting to first server '" + first + "'";
  };
  struct Case {
    std::vector<std::string> servers;
    tavren_tools::MCPResource resource;
    std::string expected;
    std::vector<std::string> warnings;
  };
  std::vector<Case> cases = {
      {{"A", "B"}, resource("B"), "B", {}},
      {{"A", "B"}, resource("Z"), "A", {unconfigured, several("A")}},
      {{"A"}, resource("Z"), "A", {unconfigured}},
      {{"A"}, resource(std::nullopt, false), "A", {}},
      {{"A", "B"}, resource(std::nullopt, false), "A", {several("A")}},
      {{"B", "A"}, resource(std::nullopt, false), "B", {several("B")}},
      {{"A"}, resource(""), "A", {}},
      {{"A"}, resource(std::nullopt), "A", {}},
      // Names compare exactly, case included.
      {{"A"}, resource("a"), "A", {"Resource annotation requested server 'a' which is not configured; falling back"}},
  };
  for (auto& c : cases) {
    testing::LogCapture logs;
    TestClient client(servers_named(c.servers));
    EXPECT_EQ(client._determine_server_name_for_resource(c.resource), c.expected);
    EXPECT_EQ(logs.messages(host::LogLevel::WARNING), c.warnings) << c.expected;
  }
  testing::LogCapture logs;
  TestClient none(tavren_tools::MCPServerMap{});
  try {
    none._determine_server_name_for_resource(resource("A"));
    ADD_FAILURE();
  } catch (const host::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Failed to determine server for resource file:///doc: No MCP servers configured; cannot resolve server "
                 "for resource");
  }
  EXPECT_EQ(logs.messages(host::LogLevel::ERROR).size(), 1u);
}

TEST(BaseMCPClient, AServerThatIsNotThereFailsWithAClearErrorAfterItsRetries) {
  run_async([]() -> host::Task<void> {
    testing::LogCapture logs;
    TestClient client(tavren_tools::MCPServerMap{{"ghost", tavren_tools::MCPConfiguration(host::JsonObject{
                                     {"command", "no-such-mcp-server"}, {"max_retries", 2}, {"initial_retry_delay", 0.01}})},
                       {"web", tavren_tools::MCPConfiguration(host::JsonObject{
                                   {"url", "http://127.0.0.1:1"}, {"max_retries", 2}, {"initial_retry_delay", 0.01}})}});
    std::string message;
    auto error = co_await error_of(client.get_raw_mcp_tools());
    EXPECT_TRUE(is_error<host::ConnectionError>(error, &message));
    EXPECT_EQ(message.rfind("Failed to initialize MCP session for ghost: Failed to establish connection to ghost after 2 "
                            "attempts: STDIO connection failed for ghost: ",
                            0),
              0u)
        << message;
    // Two attempts of each server: the other's set-up runs on after the first failure.
    EXPECT_EQ(logs.messages(host::LogLevel::WARNING).size(), 4u);
    EXPECT_FALSE(client.is_initialized());
    EXPECT_EQ(client.get_session_count(), 0u);

    // A streamable-HTTP server is reached before its handshake, and retried as any other.
    TestClient web(tavren_tools::MCPServerMap{{"web", tavren_tools::MCPConfiguration(host::JsonObject{
                                                          {"url", "http://127.0.0.1:1"}, {"max_retries", 2}, {"initial_retry_delay", 0.01}})}});
    auto refused = co_await error_of(web.initialize());
    EXPECT_TRUE(is_error<host::ConnectionError>(refused, &message));
    EXPECT_EQ(message.rfind("Failed to initialize MCP session for web: Failed to establish connection to web after 2 "
                            "attempts: HTTP connection failed for web: Failed connecting to 127.0.0.1:1",
                            0),
              0u)
        << message;
  });
}

TEST(BaseMCPClient, CallsToolsReadsResourcesAndCleansUp) {
  run_async([]() -> host::Task<void> {
    testing::PidFile pids("mcp-base-client");
    TestClient client(tavren_tools::MCPServerMap{{"one", testing::self_server_config("serve", pids)},
                       {"two", testing::self_server_config("serve", pids)}});
    EXPECT_EQ(client.get_tools_count(), 0u);
    EXPECT_EQ(pids.pids().size(), 0u);  // nothing connects before it is needed
    auto all = co_await client.get_raw_mcp_tools();
    EXPECT_EQ(all.size(), 12u);
    EXPECT_EQ(client.get_tools_count(), 12u);
    EXPECT_EQ(client.get_tools_count(std::string("two")), 6u);
    EXPECT_EQ(client.get_tools_count(std::string("three")), 0u);
    auto none = co_await client.get_raw_mcp_tools(std::string("three"));
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(co_await active_session_count(client), 2u);

    host::JsonObject args{{"message", "hi"}};
    auto echo = co_await client.call_tool("two", "echo", args);
    EXPECT_EQ(std::get<::mcp::TextContent>(echo.content.at(0)).text, "Echo: hi");
    auto read = co_await client.read_resource("one", "test://greeting");
    EXPECT_EQ(std::get<::mcp::TextResourceContents>(read.contents.at(0)).text, "Hello from the sample server");
    std::string message;
    auto unknown = co_await error_of(client.call_tool("nope", "echo", args));
    EXPECT_TRUE(is_error<host::KeyError>(unknown, &message));
    EXPECT_EQ(message, "Session 'nope' not found");

    // After a server is replaced, the list of every server's tools is the new one's.
    host::JsonObject nothing;
    std::string old_pid = std::get<::mcp::TextContent>((co_await client.call_tool("one", "whoami", nothing)).content.at(0)).text;
    ::kill(std::stoi(old_pid), SIGKILL);
    for (int i = 0; i < 200 && co_await active_session_count(client) == 2; ++i) co_await host::sleep(0.01);
    std::string new_pid = std::get<::mcp::TextContent>((co_await client.call_tool("one", "whoami", nothing)).content.at(0)).text;
    EXPECT_NE(old_pid, new_pid);
    auto refreshed = co_await client.get_raw_mcp_tools();
    bool found = false;
    for (const auto& t : refreshed) found = found || t.description == "Server process " + new_pid;
    EXPECT_TRUE(found);

    co_await client.cleanup();
    EXPECT_FALSE(client.is_initialized());
    EXPECT_EQ(client.get_session_count(), 0u);
    for (pid_t pid : pids.pids()) EXPECT_TRUE(testing::process_gone(pid));
    co_await client.cleanup();  // a second clean-up only skips
  });
}

// A client with initialisation steps of its own, which count the times they run and whether on
// the sessions loop.
class CountingClient : public BaseMCPClient {
 public:
  explicit CountingClient(tavren_tools::MCPServerMap servers) : BaseMCPClient(std::move(servers)) {}
  host::Task<void> initialize() override {
    ++initializations;
    if (!on_sessions_loop()) ++off_the_sessions_loop;
    co_await BaseMCPClient::initialize();
  }
  std::atomic<int> initializations = 0;
  std::atomic<int> off_the_sessions_loop = 0;
};

// Every path that initialises on demand runs the subclass's initialisation, on the sessions loop:
// the first use after a clean-up runs it once.
TEST(BaseMCPClient, TheFirstUseAfterACleanupRunsTheSubclasssInitialisation) {
  struct Case {
    const char* path;
    std::function<host::Task<void>(BaseMCPClient&)> use;
  };
  const std::vector<Case> cases{
      {"call_tool", [](BaseMCPClient& c) -> host::Task<void> { (void)co_await c.call_tool("one", "whoami", {}); }},
      {"read_resource",
       [](BaseMCPClient& c) -> host::Task<void> { (void)co_await c.read_resource("one", "test://greeting"); }},
      {"get_raw_mcp_tools", [](BaseMCPClient& c) -> host::Task<void> { (void)co_await c.get_raw_mcp_tools(); }},
      {"get_session", [](BaseMCPClient& c) -> host::Task<void> { (void)co_await c.get_session("one"); }},
  };
  testing::PidFile pids("mcp-base-lazy-init");
  CountingClient client(tavren_tools::MCPServerMap{{"one", testing::self_server_config("serve", pids)}});
  run_async([&]() -> host::Task<void> {
    co_await client.initialize();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      co_await client.cleanup();
      client.initializations = 0;
      client.off_the_sessions_loop = 0;
      co_await c.use(client);
      EXPECT_EQ(client.initializations, 1);
      EXPECT_EQ(client.off_the_sessions_loop, 0);
      EXPECT_TRUE(client.is_initialized());
    }
    co_await client.cleanup();
  });
  for (pid_t pid : pids.pids()) EXPECT_TRUE(testing::process_gone(pid)) << pid;
}

TEST(BaseMCPClient, CleanupClosesTheSessionsACancelledInitialisationLeftOpen) {
  run_async([]() -> host::Task<void> {
    testing::PidFile pids("mcp-base-cancelled");
    TestClient client(tavren_tools::MCPServerMap{{"quick", testing::self_server_config("serve", pids)},
                       {"mute", testing::self_server_config("mute", pids)}});
    // The initialisation is cancelled once "quick" has connected and "mute" has started and
    // waits for an answer that never comes, however slowly the machine starts processes.
    auto initialising = host::create_task(client.initialize());
    for (int i = 0; i < 6000 && !(client.get_session_count() == 1u && pids.pids().size() == 2u); ++i)
      co_await host::sleep(0.01);
    EXPECT_EQ(client.get_session_count(), 1u);
    EXPECT_EQ(pids.pids().size(), 2u);
    initialising.cancel();
    bool cancelled = false;
    try {
      co_await initialising.result();
    } catch (const host::CancelledError&) {
      cancelled = true;
    }
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(client.is_initialized());
    EXPECT_EQ(client.get_session_count(), 1u);  // "quick" stays open until the clean-up
    co_await client.cleanup();
    EXPECT_EQ(client.get_session_count(), 0u);
    auto started = pids.pids();
    EXPECT_EQ(started.size(), 2u);
    for (int i = 0; i < 300; ++i) {
      bool all_gone = true;
      for (pid_t pid : started) all_gone = all_gone && testing::process_gone(pid);
      if (all_gone) break;
      co_await host::sleep(0.01);
    }
    for (pid_t pid : started) EXPECT_TRUE(testing::process_gone(pid));
  });
}

// A clean-up that comes while the servers are being set up, before the first one is stored or
// between the two, does not close the pool under the set-up. Within its bound it waits for the
// set-up and then closes everything; past it, it leaves its request with the set-up, which closes
// what it opened and fails, and the client reports the clean-up as pending until then. Either
// way the next initialisation starts afresh with every server.
TEST(BaseMCPClient, ACleanupDuringTheInitialisationClosesWhatItOpens) {
  struct Case {
    std::size_t held;
    bool past_the_bound;
  };
  for (const Case c : {Case{0, false}, Case{1, false}, Case{0, true}, Case{1, true}}) {
    SCOPED_TRACE("held handshake of server " + std::to_string(c.held) + (c.past_the_bound ? ", past the bound" : ""));
    run_async([c]() -> host::Task<void> {
      testing::HeldHandshakeServer first("first");
      testing::HeldHandshakeServer second("second");
      co_await first.start();
      co_await second.start();
      testing::HeldHandshakeServer& gated = c.held == 0 ? first : second;
      gated.hold = true;
      TestClient client(tavren_tools::MCPServerMap{{"first", first.config()}, {"second", second.config()}});
      if (c.past_the_bound) client.CLEANUP_WAIT_SECONDS = 0.05;

      auto initialising = host::create_task(client.initialize());
      co_await host::wait_for(gated.reached.wait(), 10.0);
      auto closing = host::create_task(client.cleanup());
      if (c.past_the_bound) {
        co_await host::wait_for(closing.result(), 10.0);
        EXPECT_TRUE(client.cleanup_pending());
      } else {
        // Two round trips through the sessions loop: the clean-up has reached it and waits there.
        for (int i = 0; i < 2; ++i) co_await host::run_on(sessions_loop(), []() -> host::Task<void> { co_return; }());
        EXPECT_FALSE(closing.done());
      }
      gated.open.set();
      if (!c.past_the_bound) co_await host::wait_for(closing.result(), 10.0);
      std::exception_ptr failure = co_await error_of(host::wait_for(initialising.result(), 10.0));
      if (c.past_the_bound) {
        std::string message;
        EXPECT_TRUE(is_error<host::ConnectionError>(failure, &message));
        EXPECT_EQ(message, "BaseMCPClient was cleaned up during its initialization");
      } else {
        EXPECT_EQ(failure, nullptr);
      }
      EXPECT_FALSE(client.cleanup_pending());
      EXPECT_FALSE(client.is_initialized());
      EXPECT_EQ(client.get_session_count(), 0u);

      gated.hold = false;
      co_await client.initialize();
      EXPECT_EQ(client.get_tools_count(), 2u);
      co_await client.cleanup();
      co_await first.stop();
      co_await second.stop();
    });
  }
}

using OtherLoops = host::testing::LoopThreads;

host::Task<std::string> echo_text(BaseMCPClient& client, std::string message) {
  host::JsonObject args{{"message", message}};
  auto result = co_await client.call_tool("one", "echo", args);
  co_return std::get<::mcp::TextContent>(result.content.at(0)).text;
}

// An idle close and a call that starts right after it, both on the sessions loop: whether the
// sessions are idle is decided under the client's lock, together with the close, so the call
// either keeps them open or sets them up afresh; it never loses its session half-way.
TEST(BaseMCPClientConcurrency, ACallStartingRightAfterAnIdleCloseAnswers) {
  testing::PidFile pids("mcp-base-idle-close");
  auto client = std::make_shared<TestClient>(tavren_tools::MCPServerMap{{"one", testing::self_server_config("serve", pids)}});
  run_async([&]() -> host::Task<void> {
    co_await client->initialize();
    std::string answer;
    std::exception_ptr failure;
    co_await host::run_on(sessions_loop(), [](std::shared_ptr<TestClient> c, std::string& answer,
                                              std::exception_ptr& failure) -> host::Task<void> {
      auto closing = host::create_task(c->close_when_idle());
      auto calling = host::create_task([](BaseMCPClient& client, std::string& out) -> host::Task<void> {
        out = co_await echo_text(client, "right after");
      }(*c, answer));
      co_await closing.result();
      failure = co_await error_of(calling.result());
    }(client, answer, failure));
    EXPECT_EQ(failure, nullptr);
    EXPECT_EQ(answer, "Echo: right after");
    co_await client->cleanup();
  });
  for (pid_t pid : pids.pids()) EXPECT_TRUE(testing::process_gone(pid)) << pid;
}

// A client whose clean-up steps suspend, the first time, until released.
class SuspendingCleanupClient : public BaseMCPClient {
 public:
  explicit SuspendingCleanupClient(tavren_tools::MCPServerMap servers) : BaseMCPClient(std::move(servers)) {}
  using BaseMCPClient::cleanup;
  host::Task<void> cleanup(CleanupCall call) override {
    if (std::exchange(hold_next, false)) {
      held.set();
      co_await release.wait();
    } else {
      another_entered.set();
    }
    co_await BaseMCPClient::cleanup(call);
  }
  // Touched on the sessions loop only.
  bool hold_next = true;
  host::AsyncEvent held, release, another_entered;
};

// An idle close whose subclass's clean-up suspends before it calls the base's, and a caller's
// clean-up that comes meanwhile: the idle close ends, the caller's clean-up after it, and a call
// after both sets the client up again.
TEST(BaseMCPClientConcurrency, AnIdleCloseWhoseCleanupSuspendsEndsBesideACallersCleanup) {
  testing::PidFile pids("mcp-base-idle-suspending");
  auto client = std::make_shared<SuspendingCleanupClient>(
      tavren_tools::MCPServerMap{{"one", testing::self_server_config("serve", pids)}});
  run_async([&]() -> host::Task<void> {
    co_await client->initialize();
    std::string answer;
    co_await host::run_on(sessions_loop(), [](std::shared_ptr<SuspendingCleanupClient> c,
                                              std::string& answer) -> host::Task<void> {
      auto closing = host::create_task(c->close_when_idle());
      co_await c->held.wait();
      auto caller = host::create_task(c->cleanup());
      co_await c->another_entered.wait();
      c->release.set();
      co_await host::wait_for(closing.result(), 10.0);
      co_await host::wait_for(caller.result(), 10.0);
      answer = co_await host::wait_for(echo_text(*c, "after both"), 10.0);
    }(client, answer));
    EXPECT_EQ(answer, "Echo: after both");
    co_await client->cleanup();
  });
  for (pid_t pid : pids.pids()) EXPECT_TRUE(testing::process_gone(pid)) << pid;
}

// A call through the client copies none of its servers' names: the counts it publishes for other
// threads are written again only when they change.
TEST(BaseMCPClient, ACallCopiesNoServerName) {
  if (!testing::allocation_hooks_available()) GTEST_SKIP() << "needs a sanitizer's allocation hooks";
  run_async([]() -> host::Task<void> {
    testing::PidFile pids("mcp-base-names");
    const std::string first(301, 'a');
    const std::string second(301, 'b');
    TestClient client(tavren_tools::MCPServerMap{{first, testing::self_server_config("serve", pids)},
                                                 {second, testing::self_server_config("serve", pids)}});
    co_await client.initialize();
    // A copy of a name allocates its length and the terminating zero.
    testing::AllocationTally tally{.min_size = first.size() + 1, .max_size = first.size() + 1};
    auto count_there = [](testing::AllocationTally* counting) -> host::Task<void> {
      testing::counting_tally = counting;
      co_return;
    };
    co_await host::run_on(sessions_loop(), count_there(&tally));
    for (int i = 0; i < 3; ++i) {
      host::JsonObject args{{"message", "hi"}};
      auto result = co_await client.call_tool(first, "echo", std::move(args));
      EXPECT_EQ(std::get<::mcp::TextContent>(result.content.at(0)).text, "Echo: hi");
    }
    co_await host::run_on(sessions_loop(), count_there(nullptr));
    EXPECT_EQ(tally.count, 0u);
    EXPECT_EQ(client.get_tools_count(first), 6u);
    co_await client.cleanup();
  });
}

// Calls made on other loops than the one that started the sessions run on that one, and come
// back with their own results, errors and cancellations.
TEST(BaseMCPClientConcurrency, CallsFromOtherLoopsRunOnTheSessionsLoop) {
  OtherLoops loops(2);
  run_async([&]() -> host::Task<void> {
    testing::PidFile pids("mcp-base-loops");
    TestClient client(tavren_tools::MCPServerMap{{"one", testing::self_server_config("serve", pids)}});
    co_await client.initialize();

    std::vector<std::string> texts(8);
    std::vector<host::Task<void>> calls;
    for (int n = 0; n < 8; ++n) {
      calls.push_back(host::run_on(loops.at(n % 2), [](BaseMCPClient& c, std::string& out, int n) -> host::Task<void> {
        out = co_await echo_text(c, "m" + std::to_string(n));
      }(client, texts[static_cast<std::size_t>(n)], n)));
    }
    co_await host::wait_for(host::gather(std::move(calls)), 20.0);
    for (int n = 0; n < 8; ++n) EXPECT_EQ(texts[static_cast<std::size_t>(n)], "Echo: m" + std::to_string(n));

    std::size_t listed = 0;
    std::exception_ptr failure;
    co_await host::run_on(loops.at(0), [](BaseMCPClient& c, std::size_t& listed, std::exception_ptr& failure) -> host::Task<void> {
      listed = (co_await c.get_raw_mcp_tools()).size();
      host::JsonObject nothing;
      failure = co_await error_of(c.call_tool("nope", "echo", nothing));
    }(client, listed, failure));
    EXPECT_EQ(listed, 6u);
    std::string message;
    EXPECT_TRUE(is_error<host::KeyError>(failure, &message));  // raised there, carried back
    EXPECT_EQ(message, "Session 'nope' not found");

    // Cancelling a caller on another loop cancels the call on the sessions' loop.
    auto slow = [](BaseMCPClient& c) -> host::Task<void> {
      host::JsonObject args{{"seconds", 30}};
      (void)co_await c.call_tool("one", "sleep", args);
    };
    const auto start = std::chrono::steady_clock::now();
    auto waiting = host::create_task(host::run_on(loops.at(1), slow(client)));
    co_await host::sleep(0.2);
    waiting.cancel();
    bool cancelled = false;
    try {
      co_await host::wait_for(waiting.result(), 10.0);
    } catch (const host::CancelledError&) {
      cancelled = true;
    }
    EXPECT_TRUE(cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    const std::string after = co_await echo_text(client, "after");
    EXPECT_EQ(after, "Echo: after");

    // And the end of the sessions there ends a call waiting on them from elsewhere.
    auto pending = host::create_task(host::run_on(loops.at(0), slow(client)));
    co_await host::sleep(0.2);
    co_await client.cleanup();
    std::exception_ptr ended = co_await error_of(host::wait_for(pending.result(), 10.0));
    EXPECT_TRUE(ended != nullptr);
    EXPECT_FALSE(is_error<host::TimeoutError>(ended, nullptr));
    EXPECT_FALSE(client.is_initialized());
  });
}

// The tools counts (every server's and one server's) are read on another loop all through the
// clean-up, which empties what they count on the sessions' loop.
TEST(BaseMCPClientConcurrency, ToolsCountIsReadOnAnotherLoopWhileTheSessionsLoopChangesIt) {
  OtherLoops loops(1);
  run_async([&]() -> host::Task<void> {
    testing::PidFile pids("mcp-base-count");
    TestClient client(tavren_tools::MCPServerMap{{"one", testing::self_server_config("serve", pids)}});
    co_await client.initialize();
    struct Reads {
      std::atomic<bool> reading{false};
      std::atomic<bool> cleaned{false};
      std::size_t first = 99;
      std::size_t first_of_one = 99;
      std::size_t last = 99;
      std::size_t last_of_one = 99;
    } reads;
    // The reader starts and stops by flags that order nothing before the clean-up's end: its reads
    // meanwhile stay unordered with the clean-up, as a reader's on another loop are.
    auto read = [](BaseMCPClient& c, Reads& r) -> host::Task<void> {
      r.first = c.get_tools_count();
      r.first_of_one = c.get_tools_count(std::string("one"));
      r.reading.store(true, std::memory_order_relaxed);
      while (!r.cleaned.load(std::memory_order_acquire)) {
        (void)c.get_tools_count();
        (void)c.get_tools_count(std::string("one"));
      }
      r.last = c.get_tools_count();
      r.last_of_one = c.get_tools_count(std::string("one"));
      co_return;
    };
    host::co_spawn_detached(loops.at(0), read(client, reads));
    while (!reads.reading.load(std::memory_order_relaxed)) std::this_thread::yield();
    co_await client.cleanup();
    reads.cleaned.store(true, std::memory_order_release);
    // The reader holds its loop until it is done: a round trip there waits for it.
    co_await host::run_on(loops.at(0), []() -> host::Task<void> { co_return; }());
    EXPECT_EQ(reads.first, 6u);
    EXPECT_EQ(reads.first_of_one, 6u);
    EXPECT_EQ(reads.last, 0u);
    EXPECT_EQ(reads.last_of_one, 0u);
  });
}

// The loop that first initialised a client stops as a server stops its io threads, and another
// loop's thread goes on using the client: it calls its tools, cleans it up (its server is gone
// when that returns) and initialises it again, any number of times.
TEST(BaseMCPClientConcurrency, AClientOutlivesTheLoopThatStartedIt) {
  testing::PidFile pids("mcp-base-stopped");
  boost::asio::io_context home(1);
  auto guard = boost::asio::make_work_guard(home);
  std::thread thread([&home] { home.run(); });
  TestClient client(tavren_tools::MCPServerMap{{"one", testing::self_server_config("serve", pids)}});
  run_async([&]() -> host::Task<void> {
    co_await host::run_on(home.get_executor(), client.initialize());
    const std::string before = co_await echo_text(client, "before");
    EXPECT_EQ(before, "Echo: before");
  });
  // Stopped as a server stops its io threads: the loop's tasks cancelled, its queue run out.
  boost::asio::post(home, [&home] { host::detail::cancel_loop_tasks(home); });
  guard.reset();
  thread.join();
  ASSERT_TRUE(home.stopped());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    run_async([&]() -> host::Task<void> {
      std::string after;
      std::exception_ptr error = co_await error_of([](TestClient& c, std::string& out) -> host::Task<void> {
        out = co_await echo_text(c, "after");
      }(client, after));
      EXPECT_EQ(error, nullptr);
      EXPECT_EQ(after, "Echo: after");
      co_await client.cleanup();
      EXPECT_FALSE(client.is_initialized());
      EXPECT_EQ(client.get_tools_count(), 0u);
      EXPECT_EQ(client.get_session_count(), 0u);
      co_await client.initialize();
      EXPECT_EQ(client.get_tools_count(), 6u);
    });
  }
  run_async([&]() -> host::Task<void> { co_await client.cleanup(); });
  const auto started = pids.pids();
  EXPECT_EQ(started.size(), 3u);
  for (pid_t pid : started) EXPECT_TRUE(testing::process_gone(pid)) << pid;
}

// A clean-up on one loop while another loop's thread initialises the client: both cross to the
// sessions loop, so they take turns on the client's state (ThreadSanitizer sees any access that
// does not), and the client ends either set up, answering, or with nothing open.
TEST(BaseMCPClientConcurrency, ACleanupRacingAnInitialisationOnAnotherLoop) {
  OtherLoops loops(2);
  testing::PidFile pids("mcp-base-race");
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TestClient client(tavren_tools::MCPServerMap{{"one", testing::self_server_config("serve", pids)}});
    run_async([&]() -> host::Task<void> {
      std::latch both(2);
      auto at_once = [](std::latch& l, host::Task<void> task) -> host::Task<void> {
        l.arrive_and_wait();
        co_await std::move(task);
      };
      std::exception_ptr init_error;
      auto initialising = host::create_task(host::run_on(loops.at(0), [](TestClient& c, std::exception_ptr& out, host::Task<void> gate) -> host::Task<void> {
        co_await std::move(gate);
        out = co_await error_of(c.initialize());
      }(client, init_error, at_once(both, []() -> host::Task<void> { co_return; }()))));
      auto cleaning = host::create_task(host::run_on(loops.at(1), at_once(both, client.cleanup())));
      co_await host::wait_for(initialising.result(), 20.0);
      co_await host::wait_for(cleaning.result(), 20.0);
      if (client.is_initialized()) {
        const std::string answer = co_await echo_text(client, "raced");
        EXPECT_EQ(answer, "Echo: raced");
      } else {
        EXPECT_EQ(client.get_session_count(), 0u);
      }
      co_await client.cleanup();
      EXPECT_EQ(client.get_session_count(), 0u);
    });
  }
  for (pid_t pid : pids.pids()) EXPECT_TRUE(testing::process_gone(pid)) << pid;
}

}  // namespace
}  // namespace tavren_agents::mcp::client
