/*
 * Checks the telemetry set-up from reading settings to delivering an error report. The fixture
 * tests work on process-wide state (environment variables, the current client and the set of
 * instrumented names), so the fixture clears it around each of them. They pass settings straight
 * to setup_telemetry or call load_settings, which keeps them independent of the values that
 * settings() caches. The last test needs control over what happens before main, so it runs each
 * case in a child process against a loopback collector.
 */
#include "tavren_agents/sentry/sentry.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/logging.hpp"
#include "net/http_server.hpp"
#include "net/testing/async_test.hpp"
#include "platform/duvo_core/telemetry/init_telemetry.hpp"
#include "platform/duvo_core/telemetry/sentry_client.hpp"
#include "platform/duvo_core/telemetry/testing/loopback_collector.hpp"
#include "tavren_agents/sentry.hpp"
#include "tavren_agents/utils/logger_manager.hpp"
#include "tavren_agents/utils/testing/log_capture.hpp"

namespace tavren_agents::sentry {
namespace {

namespace telemetry = duvo_core::telemetry;
using utils::testing::LogCapture;

// Must name every variable that from_environment reads: one left out could carry a value from the
// developer's shell, or from an earlier test, into these tests.
constexpr const char* kVariables[] = {"SENTRY_DSN", "SENTRY_ENVIRONMENT", "SENTRY_PROJECT",
                                      "VERSION_NUMBER", "BUILD_NUMBER", "USE_OPENTELEMETRY"};

class SentryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before the test as well as after it, because the process may have been started with
    // some of these set.
    for (const char* name : kVariables) ::unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kVariables) ::unsetenv(name);
    // The client and the instrumented names outlive a test body, and WithoutDsnOnlyWarns expects
    // to find neither. The zero is the time allowed for shutting down, so teardown does not wait
    // on a collector that is not there.
    telemetry::shutdown_telemetry(0.0);
    telemetry::DuvoFunctionsInstrumentor().uninstrument();
  }
};

TEST_F(SentryTest, SettingsFromTheEnvironment) {
  TelemetrySettings defaults = TelemetrySettings::from_environment();
  EXPECT_FALSE(defaults.SENTRY_DSN);
  EXPECT_EQ(defaults.SENTRY_ENVIRONMENT, "development");
  EXPECT_TRUE(defaults.USE_OPENTELEMETRY);
  EXPECT_EQ(defaults.release(), "None@0.0.0+0");

  // Pairs a raw value of USE_OPENTELEMETRY with the flag it must give. Letter case is ignored, but
  // surrounding space is not trimmed and other common words for yes are not accepted.
  struct Case {
    const char* value;
    bool expected;
  };
  for (const Case& c : {Case{"true", true}, Case{"TRUE", true}, Case{"tRuE", true}, Case{"1", false},
                        Case{"yes", false}, Case{"false", false}, Case{"", false}, Case{" true", false}}) {
    ::setenv("USE_OPENTELEMETRY", c.value, 1);
    EXPECT_EQ(TelemetrySettings::from_environment().USE_OPENTELEMETRY, c.expected) << '"' << c.value << '"';
  }
  ::setenv("SENTRY_ENVIRONMENT", "", 1);
  ::setenv("SENTRY_PROJECT", "shop", 1);
  ::setenv("VERSION_NUMBER", "2.1", 1);
  ::setenv("BUILD_NUMBER", "77", 1);
  TelemetrySettings set = TelemetrySettings::from_environment();
  // A variable set to an empty string is used as it is; "development" would come back only if the
  // variable were unset.
  EXPECT_EQ(set.SENTRY_ENVIRONMENT, "");
  EXPECT_EQ(set.release(), "shop@2.1+77");
}

TEST_F(SentryTest, DotenvValuesAreSeen) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("sentry_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / ".env") << "SENTRY_PROJECT=from-dotenv\nBUILD_NUMBER=9\n";
  // A variable already set wins over the file.
  ::setenv("BUILD_NUMBER", "from-environment", 1);
  auto previous = std::filesystem::current_path();
  // load_settings searches from the current directory, so the test has to move there. The old
  // directory is restored before the temporary one is removed, so that the process is not left in
  // a directory that no longer exists.
  std::filesystem::current_path(dir);
  // The plain ".env" loader: the library's own environment helper, with its log lines, is the
  // host application's to call.
  LogCapture env_helper("tavren_agents.utils.env_loader");
  // Calls load_settings and not settings(), whose cached result could date from before the file
  // was written. SENTRY_PROJECT comes from the file because the fixture unset it, while
  // BUILD_NUMBER keeps the value set above.
  TelemetrySettings loaded = load_settings();
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(loaded.SENTRY_PROJECT, "from-dotenv");
  EXPECT_EQ(loaded.BUILD_NUMBER, "from-environment");
  EXPECT_TRUE(env_helper.lines().empty());
}

TEST_F(SentryTest, WithoutDsnOnlyWarns) {
  LogCapture logs("tavren_agents.sentry.sentry");
  std::vector<net::Route> app;
  // The null entry leaves the optional unset and the "" entry sets it to an empty string. Both
  // must take the same early return, hence exactly two equal warnings below.
  for (const char* dsn : {static_cast<const char*>(nullptr), ""}) {
    TelemetrySettings s;
    if (dsn) s.SENTRY_DSN = dsn;
    setup_telemetry(app, s);
  }
  EXPECT_EQ(logs.at(host::LogLevel::WARNING),
            (std::vector<std::string>(2, "Warning: SENTRY_DSN not set. Sentry will not be enabled.")));
  EXPECT_FALSE(telemetry::current_client());
  EXPECT_TRUE(telemetry::DuvoFunctionsInstrumentor::instrumented().empty());
  // The package header's setup_telemetry is the module's.
  void (*from_package)(std::vector<net::Route>&) = &tavren_agents::sentry::setup_telemetry;
  EXPECT_TRUE(from_package);
}

TEST_F(SentryTest, BothPathsStartReportingAndInstrument) {
  struct Case {
    bool open_telemetry;
    const char* info;
  };
  for (const Case& c : {Case{true, "Telemetry initialized with OpenTelemetry for environment: development"},
                        Case{false, "Telemetry initialized with Sentry only for environment: development"}}) {
    // Made anew for each case, so that the comparison with a single INFO message does not see the
    // message of the case before.
    LogCapture logs("tavren_agents.sentry.sentry");
    TelemetrySettings s;
    // Well formed, so the client can be built; no collector is needed, as the test looks at the
    // client's options and sends no event itself.
    s.SENTRY_DSN = "http://keyvalue42@127.0.0.1:9/3";
    s.USE_OPENTELEMETRY = c.open_telemetry;
    std::vector<net::Route> app{{"GET", "/x", [](net::ServerRequest&) -> host::Task<net::ServerResponse> {
                                   co_return net::ServerResponse::text("x");
                                 }}};
    // Copied before the set-up, which changes the routes in place; afterwards the unwrapped
    // handler could no longer be had from app.
    net::Handler original = app[0].handler;
    setup_telemetry(app, s);
    EXPECT_EQ(logs.at(host::LogLevel::INFO), (std::vector<std::string>{c.info}));
    auto client = telemetry::current_client();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->options().release, "None@0.0.0+0");
    EXPECT_EQ(client->options().environment, "development");
    EXPECT_TRUE(client->options().send_default_pii);
    EXPECT_EQ(client->sample_rate({}), 1.0);
    // Only the OpenTelemetry path wraps the application's handlers.
    EXPECT_EQ(app[0].handler.target_type() != original.target_type(), c.open_telemetry);
    EXPECT_TRUE(telemetry::DuvoFunctionsInstrumentor::is_instrumented("BaseAgent.to_a2a"));
    for (const auto& message : logs.at(host::LogLevel::INFO)) EXPECT_EQ(message.find("keyvalue42"), std::string::npos);
    // Ends the first case's client, so that the one found in the second case is the one its own
    // set-up started.
    telemetry::shutdown_telemetry(0.0);
  }
}

TEST_F(SentryTest, FailedStartIsLoggedAndInstrumentationStillRuns) {
  struct Case {
    bool open_telemetry;
    const char* prefix;
  };
  // Each prefix joins the text of the set-up path to the start of the exception's message, which
  // shows both which path ran and that the DSN was what it refused.
  for (const Case& c : {Case{true, "Failed to initialize telemetry with OpenTelemetry: Invalid Sentry DSN: "},
                        Case{false, "Failed to initialize telemetry with Sentry only: Invalid Sentry DSN: "}}) {
    LogCapture logs("tavren_agents.sentry.sentry");
    TelemetrySettings s;
    s.SENTRY_DSN = "not-a-dsn-secretvalue";
    s.USE_OPENTELEMETRY = c.open_telemetry;
    std::vector<net::Route> app;
    setup_telemetry(app, s);
    auto errors = logs.at(host::LogLevel::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test. What follows
    // the prefix is left open, except that it must not contain the secret part of the DSN.
    EXPECT_EQ(errors[0].rfind(c.prefix, 0), 0u) << errors[0];
    EXPECT_EQ(errors[0].find("secretvalue"), std::string::npos);
    // No client is left after the failed start, yet names are instrumented: setup_telemetry
    // carries on once the error is logged.
    EXPECT_FALSE(telemetry::current_client());
    EXPECT_FALSE(telemetry::DuvoFunctionsInstrumentor::instrumented().empty());
  }
}

TEST_F(SentryTest, InstrumentedOperationsInClassOrder) {
  EXPECT_EQ(traces_sampler(), 1.0);
  EXPECT_EQ(traces_sampler(1, std::string("context"), 2.5), 1.0);

  // The comparison strips everything up to the dot, because the order is by member name. Sorted as
  // full strings, "AgentInterface.run" would come before "BaseAgent.add_mcp_server", which is
  // expected at the front.
  std::vector<std::string> base = get_all_methods(base_agent_class());
  EXPECT_TRUE(std::is_sorted(base.begin(), base.end(), [](const std::string& a, const std::string& b) {
    return a.substr(a.find('.') + 1) < b.substr(b.find('.') + 1);
  }));
  for (const auto& name : base) {
    std::string member = name.substr(name.find('.') + 1);
    EXPECT_NE(member[0], '_') << name;
    EXPECT_NE(member, "model_provider");
    EXPECT_NE(member, "mcp_config");
    EXPECT_NE(member, "tools");
  }
  EXPECT_EQ(base.front(), "BaseAgent.add_mcp_server");
  EXPECT_NE(std::find(base.begin(), base.end(), "AgentInterface.run"), base.end());

  std::vector<std::string> langgraph = get_all_methods(langgraph_agent_class());
  EXPECT_NE(std::find(langgraph.begin(), langgraph.end(), "BaseLangGraphAgent.arun"), langgraph.end());
  EXPECT_NE(std::find(langgraph.begin(), langgraph.end(), "LangGraphReactAgent.define_graph"), langgraph.end());
  EXPECT_EQ(langgraph, get_all_methods(langchain_agent_class()));

  // Starts with BaseAgent's names and appends the other classes in the order of
  // CLASSES_TO_INSTRUMENT. Nothing is merged, so a change in the class order or the removal of
  // repeats would fail the comparison.
  std::vector<std::string> expected = base;
  for (const ClassInfo* cls : {&langgraph_agent_class(), &langchain_agent_class(), &google_adk_agent_class()})
    for (auto& name : get_all_methods(*cls)) expected.push_back(name);
  std::vector<std::string> given;
  for (const auto& ref : methods_to_instrument()) given.push_back(ref.qualified_name);
  EXPECT_EQ(given, expected);
  EXPECT_EQ(CLASSES_TO_INSTRUMENT().size(), 4u);
  EXPECT_EQ(CLASSES_TO_INSTRUMENT()[0]->name, "BaseAgent");
}


// Set in the environment of a death-test child below whose program sets up error reporting in a
// namespace-scope object of its own, during the static initialisation, before the library's.
constexpr const char* kTrackerBeforeMain = "TAVREN_TEST_TRACKER_BEFORE_MAIN";

// The initialiser runs while the program's statics are set up, in the parent and in every child,
// but does its work only where the variable is set. The result records that for the child's
// closing message.
[[maybe_unused]] const bool tracker_set_up_before_main = [] {
  if (!std::getenv(kTrackerBeforeMain)) return false;
  telemetry::SentryConfig sentry;
  sentry.dsn = "http://early@127.0.0.1:9/1";
  telemetry::TelemetryConfig config;
  config.sentry_config = sentry;
  telemetry::init_telemetry(config);
  return true;
}();

// A program that starts reporting at the top of its main, before or after it takes its first
// logger from the manager, or before main as well: each ERROR logged with its exception through a
// manager's logger reaches the error tracker once. Each order in a fresh process, whose main is
// where the test's body runs.
TEST(ErrorReportsFromTheTopOfMain, AnErrorIsReportedWhetherTheTrackerOrTheFirstLoggerComesFirst) {
  // The threadsafe style starts the test program again for each child, so static initialisation
  // runs afresh there. A plain fork would inherit the parent's logger manager and its already
  // finished initialisation, and the orders could not be told apart.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Order {
    const char* name;
    bool logger_first;
    bool set_up_before_main;
  };
  const Order orders[] = {{"the tracker, then the first logger", false, false},
                          {"first logger, then the tracker", true, false},
                          {"the tracker before main, and again in main", false, true}};
  for (const Order& order : orders) {
    SCOPED_TRACE(order.name);
    // Has to be in the environment before EXPECT_EXIT starts the child, which reads it before its
    // main. It is removed after each case so that the next child does not inherit it.
    if (order.set_up_before_main) ::setenv(kTrackerBeforeMain, "1", 1);
    const bool logger_first = order.logger_first;
    EXPECT_EXIT(
        {
          std::shared_ptr<telemetry::testing::Envelopes> received;
          net::testing::run([&received, logger_first]() -> host::Task<void> {
            telemetry::testing::LoopbackCollector service(co_await boost::asio::this_coro::executor);
            // Shares ownership of the received envelopes, since they are counted after the
            // collector has gone out of scope with the coroutine.
            received = service.received();
            // Only the side effect matters: in this order the manager has handed out a logger
            // before init_telemetry runs.
            if (logger_first) (void)utils::LoggerManager::instance().get_logger("research_desk.main");
            telemetry::SentryConfig sentry;
            sentry.dsn = service.dsn("deskkey");
            telemetry::TelemetryConfig config;
            config.sentry_config = sentry;
            // In the third order this is the second initialisation in the process. The report must
            // reach this collector once, not be lost or doubled by the earlier set-up.
            telemetry::init_telemetry(config);
            host::Logger& logger = utils::LoggerManager::instance().get_logger("research_desk.main");
            try {
              throw host::RuntimeError("the table server refused the query");
            } catch (...) {
              // Called inside the handler, while the exception is still the current one and can be
              // logged with the message.
              logger.exception("The lookup failed");
            }
            // Delivery has to finish before the shutdown, which allows no time for what is still
            // queued, and before the collector stops. The events are counted only after that.
            co_await telemetry::testing::LoopbackCollector::drain(telemetry::current_client());
            telemetry::shutdown_telemetry(0.0);
            co_await service.stop();
          });
          std::size_t reported = 0;
          for (const auto& event : received->items("event")) reported += event.at("logger") == "research_desk.main";
          std::fprintf(stderr, "reported %zu time(s)%s\n", reported,
                       tracker_set_up_before_main ? ", set up before main" : "");
          std::exit(reported == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        order.set_up_before_main ? "reported 1 time\\(s\\), set up before main" : "reported 1 time");
    ::unsetenv(kTrackerBeforeMain);
  }
}
}  // namespace
}  // namespace tavren_agents::sentry
