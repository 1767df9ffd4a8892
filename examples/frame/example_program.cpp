/*
 * Turns the way a program's body ends into an exit status and, on failure, one closing line on
 * standard error. Failures arrive either as an exception the body lets through or as a line noted
 * earlier in storage shared by the whole process. The exception takes precedence, and the noted
 * line is looked at once the body has returned normally. Asynchronous programs take the same path,
 * with the event loop run inside the body.
 */
#include "examples/frame/example_program.hpp"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "host/errors.hpp"

namespace tavren_agents::examples::frame {

namespace {

// The first failure noted in this process. The first, because a later one is mostly what follows
// from it (a step that had nothing to work with).
struct NotedFailure {
  std::mutex mutex;
  std::optional<std::string> line;
};

NotedFailure& noted_failure() {
  static NotedFailure failure;
  return failure;
}

std::optional<std::string> first_noted_failure() {
  NotedFailure& failure = noted_failure();
  std::lock_guard lock(failure.mutex);
  // Copied while the lock is held, so the caller can print it without holding the mutex.
  return failure.line;
}

int end_with_report(const std::string& line) {
  // Flushed first so that buffered output comes before the report when both streams share a
  // terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  return 1;
}

}  // namespace

std::string error_report_line(const std::exception& error) {
  if (const auto* known = dynamic_cast<const host::Exception*>(&error))
    return std::string(known->kind()) + ": " + known->what();
  return std::string("error: ") + error.what();
}

void note_run_failure(std::string report_line) {
  NotedFailure& failure = noted_failure();
  std::lock_guard lock(failure.mutex);
  if (!failure.line) failure.line = std::move(report_line);
}

void note_failure_text(std::string_view text) {
  constexpr std::string_view prefix = "Error: ";
  // The match is case-sensitive: "timed out" becomes "Error: timed out", while "error: x" becomes
  // "Error: error: x".
  note_run_failure(text.starts_with(prefix) ? std::string(text) : std::string(prefix) + std::string(text));
}

void note_caught_error(const std::exception& error) { note_run_failure(error_report_line(error)); }

int run_example_program(const std::function<void()>& body) {
  std::fflush(stdout);
  try {
    body();
  } catch (const std::exception& e) {
    return end_with_report(error_report_line(e));
  }
  if (const std::optional<std::string> failure = first_noted_failure()) return end_with_report(*failure);
  std::fflush(stdout);
  return 0;
}

int run_async_example_program(const std::function<host::Task<void>()>& main) {
  // The task is made inside the body, so an error thrown by `main` itself is reported too.
  return run_example_program([&] { host::run_blocking(main()); });
}

}  // namespace tavren_agents::examples::frame

#include <cstdlib>

namespace tavren_agents::examples::frame {

std::string example_setting(const char* name, std::string_view demonstration_value) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(demonstration_value);
}

}  // namespace tavren_agents::examples::frame
