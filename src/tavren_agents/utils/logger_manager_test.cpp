/*
 * Exercises the process-wide logger manager from outside: who owns the root logger, which handlers
 * follow a format change, which records cost work and whether personal data is masked in them. The
 * manager and the root logger live as long as the process, so tests share them and the fixture
 * puts format and level back around each test that uses it. Tests observe through a replaced PII
 * set-up, a capturing or stream handler, or a counting formatter. Handlers passed to the manager
 * take its formatter, while those put straight on the root keep their own. The last tests work
 * from several threads.
 */
#include "tavren_agents/utils/logger_manager.hpp"

#include "host/errors.hpp"
#include "host/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace {
// Goes up once for each CountedArgument turned into text, which lets a test see whether a log call
// formatted its arguments at all.
std::atomic<int> formatted_arguments{0};
struct CountedArgument {};
}  // namespace

// A specialisation of fmt::formatter has to be declared in a namespace that encloses fmt, hence
// its place at global scope, and before the first log call that formats the type.
template <>
struct fmt::formatter<CountedArgument> : fmt::formatter<std::string_view> {
  auto format(CountedArgument, fmt::format_context& ctx) const {
    ++formatted_arguments;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace tavren_agents::utils {
namespace {

// Stands in for a real formatter to show whether a handler formatted a record. The counter is
// mutable because format is const, and atomic because handlers may run on any thread.
class CountingFormatter : public host::Formatter {
 public:
  std::string format(host::LogRecord& record) const override {
    ++calls;
    return record.msg;
  }
  mutable std::atomic<int> calls{0};
};

// Keeps each test's format and level changes from leaking into the next one.
class LoggerManagerTest : public ::testing::Test {
 protected:
  // Installs new JSON formatters on the managed handlers even if the mode is already standardized,
  // so a test starts from the default format whatever ran before it.
  void SetUp() override { manager().set_output_format("standardized"); }
  void TearDown() override {
    manager().set_output_format("standardized");
    manager().set_level(host::LogLevel::INFO);
    // Only handlers from capture_on_root are listed here. A test that calls the manager's
    // add_handler has to take its handler off the root itself.
    for (const auto& handler : attached_) host::root_logger().remove_handler(handler);
  }
  static LoggerManager& manager() { return LoggerManager::instance(); }
  // Attaches to the root directly, bypassing the manager, so format changes do not touch this
  // handler's formatter.
  std::shared_ptr<host::CapturingHandler> capture_on_root() {
    auto handler = std::make_shared<host::CapturingHandler>();
    host::root_logger().add_handler(handler);
    attached_.push_back(handler);
    return handler;
  }
  std::vector<std::shared_ptr<host::Handler>> attached_;
};

// By the time main runs the manager owns the root logger, so a handler main adds first thing
// stays through its first logger and every later one.
TEST(LoggerManagerTakeOver, TheRootLoggerIsTakenOverBeforeMain) {
  // The threadsafe style starts the test binary again instead of only forking, so the child goes
  // through static initialisation and main and sees no handlers left by earlier tests. The child
  // folds its checks into one exit code, which is all the parent looks at.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, whose main is where the body runs.
  EXPECT_EXIT(
      {
        auto& root = host::root_logger();
        const auto handlers = root.handlers();
        bool ok = handlers.size() == 1 && dynamic_cast<host::StreamHandler*>(handlers[0].get()) &&
                  dynamic_cast<StandardizedFormatter*>(handlers[0]->formatter().get()) &&
                  root.level() == host::LogLevel::INFO && !root.propagate();
        auto own = std::make_shared<host::CapturingHandler>();
        root.add_handler(own);
        LoggerManager& first = LoggerManager::instance();
        (void)first.get_logger("app.main");
        ok = ok && first.output_format() == "standardized" && &LoggerManager::instance() == &first &&
             root.handlers().size() == 2 && root.handlers()[1] == own;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LoggerManagerTest, GetLoggerNamesAndPiiSetUpCalls) {
  std::vector<std::pair<std::optional<std::string>, bool>> calls;
  // The name is copied into a string because the view need not outlive the call. An absent name
  // stays distinct from an empty one, so the list below can tell the two apart.
  auto previous = detail::replace_pii_handler_setup([&](std::optional<std::string_view> name, bool enabled) {
    calls.emplace_back(name ? std::optional<std::string>(*name) : std::nullopt, enabled);
  });
  // No name and an empty name both give the root logger, although the set-up is told which of the
  // two it was.
  EXPECT_EQ(&manager().get_logger(), &host::root_logger());
  EXPECT_EQ(&manager().get_logger(""), &host::root_logger());
  host::Logger& named = manager().get_logger("tavren_agents.agent.base_agent");
  EXPECT_EQ(named.name(), "tavren_agents.agent.base_agent");
  EXPECT_EQ(&manager().get_logger("tavren_agents.agent.base_agent"), &named);
  // A non-empty name is always the root's child of that name, "root" as well.
  host::Logger& child_root = manager().get_logger("root");
  EXPECT_NE(&child_root, &host::root_logger());
  EXPECT_EQ(child_root.name(), "root");
  EXPECT_EQ(child_root.parent(), &host::root_logger());
  EXPECT_EQ(&manager().get_logger("root"), &child_root);
  // The recording lambda holds calls by reference, so the previous set-up must be back before this
  // test returns.
  detail::replace_pii_handler_setup(previous);

  using Call = std::pair<std::optional<std::string>, bool>;
  // Six get_logger calls give six set-up calls in the same order. The repeated names show that the
  // set-up runs on every request for a logger, not only when the logger is first made.
  const std::vector<Call> expected{{std::nullopt, true},
                                   {std::string(), true},
                                   {"tavren_agents.agent.base_agent", true},
                                   {"tavren_agents.agent.base_agent", true},
                                   {"root", true},
                                   {"root", true}};
  EXPECT_EQ(calls, expected);
}

TEST_F(LoggerManagerTest, PiiSetUpFailuresBecomeErrorRecords) {
  auto capture = capture_on_root();
  // An empty function takes the branch for an absent duvo_core. Its return value, the set-up in
  // force before the test, is the one to restore; the later replacement returns only this empty
  // one, which is dropped.
  auto previous = detail::replace_pii_handler_setup({});
  EXPECT_EQ(manager().get_logger("missing.duvo").name(), "missing.duvo");
  // The exception is caught inside _init_duvo_logger and logged on the root, so get_logger still
  // returns the named logger.
  detail::replace_pii_handler_setup([](std::optional<std::string_view>, bool) { throw host::RuntimeError("boom"); });
  EXPECT_EQ(manager().get_logger("failing.duvo").name(), "failing.duvo");
  detail::replace_pii_handler_setup(previous);

  const auto entries = capture->entries();
  // One record for each of the two failed set-ups, and none from the calls that replace the
  // set-up.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].record.msg, "Duvo_core is not available");
  EXPECT_EQ(entries[0].record.levelno, host::LogLevel::ERROR);
  EXPECT_EQ(entries[1].record.msg, "Failed to initialize Regex PII logging handler: boom");
}

TEST_F(LoggerManagerTest, RejectedFormatChangesLeaveHandlersAlone) {
  // Kept for a comparison by pointer. Each successful change makes a new formatter object, so
  // finding the same pointer afterwards proves that nothing was installed, not merely that the
  // kind is unchanged.
  const auto before = manager().handlers().front()->formatter();
  // The match is exact: a capital letter, another format's name and an empty string are all
  // refused before the lock is taken.
  for (const char* bad : {"Traditional", "json", ""}) {
    try {
      manager().set_output_format(bad);
      ADD_FAILURE() << bad;
    } catch (const host::ValueError& e) {
      EXPECT_STREQ(e.what(), "output_format must be either 'standardized' or 'traditional'");
    }
  }
  try {
    manager().set_log_format("%(message)s");
    ADD_FAILURE();
  } catch (const host::ValueError& e) {
    EXPECT_STREQ(e.what(), "set_log_format is only available in traditional mode. Use set_output_format('traditional') first.");
  }
  try {
    manager().set_date_format("%H");
    ADD_FAILURE();
  } catch (const host::ValueError& e) {
    EXPECT_STREQ(e.what(), "set_date_format is only available in traditional mode. Use set_output_format('traditional') first.");
  }
  EXPECT_EQ(manager().handlers().front()->formatter(), before);
  manager().set_output_format("traditional");
  const auto traditional = manager().formatter();
  // The new formatter is constructed before install_text_formatter is called, so when its
  // constructor throws, the current formatter and the mode stay as they were.
  EXPECT_ANY_THROW(manager().set_log_format("no placeholder"));  // the host formatter refuses it
  EXPECT_EQ(manager().formatter(), traditional);
  EXPECT_EQ(manager().output_format(), "traditional");
}

TEST_F(LoggerManagerTest, FormatChangesReachManagedHandlersOnly) {
  auto managed = std::make_shared<host::CapturingHandler>();
  manager().add_handler(managed);
  EXPECT_EQ(managed->formatter(), manager().formatter());
  auto direct = capture_on_root();
  auto own = std::make_shared<CountingFormatter>();
  // Set after the handler is on the root; the format changes below must leave this pointer in
  // place.
  direct->set_formatter(own);

  // The mode has to change first, as the other two setters throw in JSON mode. Each of them builds
  // a new formatter from its own argument and the other half of the current one, so the date
  // change keeps the log format set just before.
  manager().set_output_format("traditional");
  manager().set_log_format("%(levelname)s|%(message)s");
  manager().set_date_format("%H:%M");
  // Fetched only after the third change, since each change replaces the formatter object on the
  // handler.
  auto colored = std::dynamic_pointer_cast<ColoredFormatter>(managed->formatter());
  ASSERT_TRUE(colored);
  EXPECT_EQ(colored, manager().formatter());
  EXPECT_EQ(colored->log_format(), "%(levelname)s|%(message)s");
  EXPECT_EQ(colored->date_format(), std::optional<std::string>("%H:%M"));
  EXPECT_EQ(direct->formatter(), own);

  manager().get_logger("fmt.switch").warning("hi");
  // The standard-error handler coloured the record first; the colouring stays on the record, so
  // the second managed handler wraps it again.
  EXPECT_EQ(managed->texts().back(), "WARNING|\x1b[33m\x1b[33mhi\x1b[0m\x1b[0m");

  // Choosing the mode that is already active is not a no-op: it builds a formatter from the
  // defaults and so discards both custom formats.
  manager().set_output_format("traditional");
  colored = std::dynamic_pointer_cast<ColoredFormatter>(managed->formatter());
  EXPECT_EQ(colored->log_format(), DEFAULT_LOG_FORMAT);
  EXPECT_EQ(colored->date_format(), std::optional<std::string>(std::string(DEFAULT_DATE_FORMAT)));

  manager().set_output_format("standardized");
  manager().get_logger("fmt.switch").error("failed");
  // The capturing handler is not a terminal stream, so it gets the plain JSON formatter and the
  // parsed message is exactly the logged text.
  const auto line = host::parse_json_object(managed->texts().back());
  EXPECT_EQ(line.at("level"), "ERROR");
  EXPECT_EQ(line.at("message"), "failed");
  EXPECT_TRUE(line.at("timestamp").is_string());
  host::root_logger().remove_handler(managed);
}

// Text lines are coloured for every handler alike; JSON lines never carry a raw escape character:
// plain in a file, the colour codes as JSON escapes on a terminal.
TEST_F(LoggerManagerTest, TextLinesColourEveryHandlerJsonLinesStayValid) {
  int master = -1, slave = -1;
  // A pseudo-terminal gives a descriptor that counts as a terminal without needing a real one:
  // what is written to the slave end can be read from the master end.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::FILE* terminal = ::fdopen(slave, "w");
  auto tty_handler = std::make_shared<host::StreamHandler>(terminal);
  std::ostringstream file;
  auto file_handler = std::make_shared<host::StreamHandler>(file);
  manager().add_handler(tty_handler);
  manager().add_handler(file_handler);
  // Valid in JSON mode only; in text mode the cast would give null.
  const auto json_colour = [](const std::shared_ptr<host::Handler>& handler) {
    return std::dynamic_pointer_cast<StandardizedFormatter>(handler->formatter())->colour();
  };
  EXPECT_EQ(json_colour(tty_handler), JsonMessageColour::escaped);
  EXPECT_EQ(json_colour(file_handler), JsonMessageColour::none);
  manager().get_logger("fmt.tty").warning("to both");
  EXPECT_EQ(file.str().find('\x1b'), std::string::npos);
  EXPECT_EQ(host::parse_json_object(file.str()).at("message"), "to both");
  char read_back[512] = {};
  const auto got = ::read(master, read_back, sizeof read_back - 1);
  ASSERT_GT(got, 0);
  const std::string tty_line(read_back, static_cast<std::size_t>(got));
  EXPECT_EQ(tty_line.find('\x1b'), std::string::npos) << tty_line;
  // Parsing turns the JSON escapes back into real escape characters, so the colour codes show up
  // here although the raw line above holds none.
  EXPECT_EQ(host::parse_json_object(tty_line).at("message"), "\x1b[33mto both\x1b[0m");

  manager().set_output_format("traditional");
  EXPECT_EQ(tty_handler->formatter(), manager().formatter());
  EXPECT_EQ(file_handler->formatter(), manager().formatter());
  // Empties the buffer so that the search below sees the text line alone.
  file.str("");
  manager().get_logger("fmt.tty").warning("to both");
  // A search rather than an equality, because handlers that ran earlier leave their colouring on
  // the record. The extra codes wrap around this innermost part, which stays intact.
  EXPECT_NE(file.str().find("\x1b[33mto both\x1b[0m"), std::string::npos) << file.str();
  host::root_logger().remove_handler(tty_handler);
  host::root_logger().remove_handler(file_handler);
  std::fclose(terminal);
  ::close(master);
}

TEST_F(LoggerManagerTest, RecordsBelowTheLevelCostNoFormatting) {
  auto counting = std::make_shared<CountingFormatter>();
  auto handler = capture_on_root();
  handler->set_formatter(counting);
  host::Logger& logger = manager().get_logger("fmt.level");
  // The counter is global to the file, so it is zeroed before use.
  formatted_arguments = 0;

  // The level is INFO here, so the debug call must stop before it formats its argument and before
  // any handler sees a record.
  logger.debug("value {}", CountedArgument{});
  EXPECT_EQ(formatted_arguments, 0);
  EXPECT_EQ(counting->calls, 0);

  // The manager sets the level on the root. The named logger has none of its own and follows it,
  // without being fetched again.
  manager().set_level(host::LogLevel::DEBUG);
  logger.debug("value {}", CountedArgument{});
  // One conversion, though the root carries the standard-error handler as well as the capturing
  // one: the message text is made once per record, not once per handler.
  EXPECT_EQ(formatted_arguments, 1);
  EXPECT_EQ(counting->calls, 1);
  EXPECT_EQ(handler->messages(), std::vector<std::string>{"value counted"});
}

// A failing call whose error quotes the user's input: its text, its cause's and the stack text
// reach the line, so they are masked as the message is.
struct PiiInAnError {
  // The values that the texts below contain. A value added to one of those texts is checked only
  // if it is listed here too.
  static constexpr const char* raw[] = {"020 7946 0958", "3171234567890123", "jane.doe@example.com", "0812 3456 7890"};
  // Builds a two-level error: the inner ValueError is passed as the cause of the RuntimeError. The
  // returned exception_ptr keeps the error alive after the catch blocks end.
  static std::exception_ptr error() {
    try {
      try {
        throw host::ValueError("rejected input of jane.doe@example.com");
      } catch (...) {
        throw host::RuntimeError("model call failed on 'call 020 7946 0958, id 3171234567890123'",
                                 std::current_exception());
      }
    } catch (...) {
      return std::current_exception();
    }
  }
  // Puts raw values in four separate places: the message, the error's text, its cause's text and
  // the stack text. Masking only some of them leaves a value for raw_in to find.
  static void log(host::Logger& logger) {
    host::LogOptions options;
    options.exc_info = error();
    options.stack_info = "Stack (most recent call last):\n  in handler for 0812 3456 7890";
    logger.error(options, "Task failed for 020 7946 0958");
  }
  // The raw values that stand in `line`.
  static std::vector<std::string> raw_in(const std::string& line) {
    // Returns the values found rather than a yes or no, so a failed comparison with an empty list
    // prints which ones got through.
    std::vector<std::string> found;
    for (const char* value : raw)
      if (line.find(value) != std::string::npos) found.emplace_back(value);
    return found;
  }
};

TEST_F(LoggerManagerTest, ExceptionTextCausesAndStackAreMaskedInBothFormats) {
  std::ostringstream out;
  auto handler = std::make_shared<host::StreamHandler>(out);
  manager().add_handler(handler);
  host::Logger& logger = manager().get_logger("tavren_agents.pii.failing_call");

  PiiInAnError::log(logger);
  const std::string json_line = out.str();
  EXPECT_EQ(PiiInAnError::raw_in(json_line), std::vector<std::string>{}) << json_line;
  const auto line = host::parse_json_object(json_line);
  EXPECT_EQ(line.at("message"), "Task failed for [PHONE]");
  // The error object carries the outer exception's text as its message; the cause is looked for in
  // the stack trace below.
  const auto& error = line.at("error").as_object();
  EXPECT_EQ(error.at("message"), "model call failed on 'call [PHONE], id [NATIONAL_ID]'");
  EXPECT_EQ(error.at("code"), "EXCEPTION");
  const std::string stacktrace(error.at("stacktrace").as_string());
  EXPECT_NE(stacktrace.find("ValueError: rejected input of [EMAIL]\n"), std::string::npos) << stacktrace;
  EXPECT_NE(stacktrace.find("RuntimeError: model call failed on 'call [PHONE], id [NATIONAL_ID]'\n"),
            std::string::npos)
      << stacktrace;

  manager().set_output_format("traditional");
  out.str("");
  PiiInAnError::log(logger);
  const std::string text_line = out.str();
  EXPECT_EQ(PiiInAnError::raw_in(text_line), std::vector<std::string>{}) << text_line;
  // The line breaks inside these strings check layout as well as masking: each exception and the
  // stack text must start on a line of its own.
  for (const char* masked : {"Task failed for [PHONE]", "\nValueError: rejected input of [EMAIL]\n",
                             "\nRuntimeError: model call failed on 'call [PHONE], id [NATIONAL_ID]'\n",
                             "\n  in handler for [PHONE]"})
    EXPECT_NE(text_line.find(masked), std::string::npos) << masked << " in " << text_line;
  // The handler writes to a stream local to this test, so the root must let go of it before the
  // stream is destroyed.
  host::root_logger().remove_handler(handler);
}

// A format switch and a date format change on two threads: each change must see the formatter of
// the mode it checked, never the other mode's.
class LoggerManagerConcurrency : public LoggerManagerTest {};

TEST_F(LoggerManagerConcurrency, FormatSwitchAndDateFormatSeeOneState) {
  std::atomic<bool> started{false}, done{false};
  std::thread switcher([&] {
    started = true;
    // Even steps choose text and odd ones JSON. The last step is 19999, which is odd, so the run
    // ends in JSON mode.
    for (int i = 0; i < 20000; ++i) manager().set_output_format(i % 2 ? "standardized" : "traditional");
    done = true;
  });
  while (!started) std::this_thread::yield();
  int changed = 0;
  while (!done) {
    try {
      manager().set_date_format("%H:%M");
      // A ValueError is an expected outcome here, as it means the change met JSON mode. Only
      // changes that went through are counted.
      ++changed;
    } catch (const host::ValueError&) {
    }
  }
  switcher.join();
  // The last switch was to JSON lines; no date format change may have come after it.
  EXPECT_EQ(manager().output_format(), "standardized");
  // Had a date change passed its mode check and installed its formatter after the last switch, a
  // text formatter would sit here while the mode says standardized.
  EXPECT_TRUE(std::dynamic_pointer_cast<StandardizedFormatter>(manager().formatter()));
  // Recorded, not asserted: how many changes succeed depends on thread scheduling, and none at all
  // is possible.
  RecordProperty("date_format_changes", changed);
}

// Served agents log failing calls on every thread at once: each record is masked on its own.
TEST_F(LoggerManagerConcurrency, ExceptionsLoggedOnManyThreadsAreMaskedEach) {
  std::ostringstream out;
  auto handler = std::make_shared<host::StreamHandler>(out);
  manager().add_handler(handler);
  // Keeps the standard-error handler quiet while the threads log.
  const auto standard_error = manager().handlers().front();
  // One step above CRITICAL, so the ERROR records logged below do not reach this handler. It
  // outlives the test, which is why the level is put back afterwards.
  standard_error->set_level(host::LogLevel::CRITICAL + 1);
  host::Logger& logger = manager().get_logger("tavren_agents.pii.many_threads");
  constexpr int kThreads = 4, kRecords = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRecords; ++i) PiiInAnError::log(logger);
    });
  // The stream may be read, and the handler detached, only once no thread can still write.
  for (auto& thread : threads) thread.join();
  standard_error->set_level(host::LogLevel::NOTSET);
  host::root_logger().remove_handler(handler);

  std::istringstream lines(out.str());
  int count = 0;
  // JSON writes the line breaks of a stack trace as escapes, so one record is one line. Output
  // mixed between threads would fail to parse or upset the count.
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_EQ(PiiInAnError::raw_in(line), std::vector<std::string>{}) << line;
    const auto parsed = host::parse_json_object(line);
    EXPECT_EQ(parsed.at("error").as_object().at("message"), "model call failed on 'call [PHONE], id [NATIONAL_ID]'");
  }
  // 4 threads with 25 records each must give exactly 100 lines, so a lost record shows as well as
  // an unmasked one.
  EXPECT_EQ(count, kThreads * kRecords);
}

}  // namespace
}  // namespace tavren_agents::utils
