/*
 * Follows a warning down its two possible paths: into the innermost living WarningCapture, or
 * through the logger "py.warnings", where repeats and the library's own deprecations are dropped.
 * The record of warnings already shown lasts for the whole process, so a test of the logger path
 * needs a text or origin that nothing has shown before.
 */
#include "host/warnings.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "host/logging.hpp"

namespace host {
namespace {

// The default source location is taken at this call, so every warning from here has this function
// and line as its origin.
void deprecated_operation() { warn_deprecated_call("create_thing", "0.5.0", "Use make_thing instead."); }

// Deprecations raised from files of the given names (defined at the end of this file).
void deprecated_use_in_library_folder();
// Declared up here because the definitions must follow the #line directives that rename their
// file.
void deprecated_use_in_application_src_folder();

TEST(Warnings, CaptureRecordsEveryWarningWithItsOrigin) {
  WarningCapture capture;
  deprecated_operation();
  deprecated_operation();
  // Must stay directly above the warn call whose line it predicts.
  const unsigned line = __LINE__ + 1;
  warn("plain");
  // The capture is shared by all threads, so it sees this one; join makes sure the warning is in
  // before messages are read.
  std::thread([] { warn_deprecated("from another thread"); }).join();

  const auto messages = capture.messages();
  // The two identical deprecations both count, because a capture does not filter repeats.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].category, WarningCategory::DeprecationWarning);
  EXPECT_EQ(messages[0].message, "create_thing is deprecated since version 0.5.0: Use make_thing instead.");
  EXPECT_NE(messages[0].function.find("deprecated_operation"), std::string::npos);
  EXPECT_EQ(messages[2].category, WarningCategory::UserWarning);
  EXPECT_EQ(messages[2].line, line);
  EXPECT_NE(messages[2].filename.find("warnings_test.cpp"), std::string::npos);
  EXPECT_EQ(capture.texts()[3], "from another thread");
  capture.clear();
  EXPECT_EQ(capture.size(), 0u);
}

TEST(Warnings, InnermostCaptureRecordsAndTheOuterResumesAfterIt) {
  WarningCapture outer;
  warn("one");
  {
    WarningCapture inner;
    warn("two");
    EXPECT_EQ(inner.texts(), std::vector<std::string>{"two"});
  }
  warn("three");
  EXPECT_EQ(outer.texts(), (std::vector<std::string>{"one", "three"}));
}

TEST(Warnings, WithoutCaptureShownOnceThroughTheLogger) {
  Logger& logger = get_logger("py.warnings");
  logger.set_propagate(false);
  auto handler = std::make_shared<CapturingHandler>();
  logger.add_handler(handler);
  for (int i = 0; i < 3; ++i) warn_deprecated("shown once");  // one origin, one text
  warn_deprecated("another text");
  // Undone before the checks, since a failed ASSERT leaves the test at once and would skip it.
  logger.remove_handler(handler);
  logger.set_propagate(true);

  const auto entries = handler->entries();
  // The loop's second and third calls repeat category, text, file and line, so only its first gets
  // through, plus the other text.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].record.levelno, LogLevel::WARNING);
  EXPECT_NE(entries[0].record.msg.find("warnings_test.cpp:"), std::string::npos);
  EXPECT_NE(entries[0].record.msg.find(": DeprecationWarning: shown once"), std::string::npos);
}

TEST(Warnings, ADeprecationIsShownUnlessItsOriginIsOneOfTheLibrarysFolders) {
  Logger& logger = get_logger("py.warnings");
  logger.set_propagate(false);
  auto handler = std::make_shared<CapturingHandler>();
  logger.add_handler(handler);
  deprecated_use_in_library_folder();
  deprecated_use_in_application_src_folder();
  logger.remove_handler(handler);
  logger.set_propagate(true);

  const auto entries = handler->entries();
  ASSERT_EQ(entries.size(), 1u);
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(entries[0].record.msg.rfind("src/main.cpp:", 0), 0u) << entries[0].record.msg;
}

}  // namespace
}  // namespace host

// Last in the file: a #line renames the rest of the file only, whatever batch it is compiled in.
namespace host {
namespace {
#line 1 "src/tavren_agents/agent/some_agent.cpp"
// The source location reports the #line name: "src/" followed by a library folder, so this
// deprecation is held back.
void deprecated_use_in_library_folder() { warn_deprecated("the library's own use"); }
#line 1 "src/main.cpp"
// Shares the "src/" root, but no library folder follows it, so this one is shown.
void deprecated_use_in_application_src_folder() { warn_deprecated("an application's use"); }
}  // namespace
}  // namespace host
