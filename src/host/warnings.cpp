#include "host/warnings.hpp"

#include <mutex>
#include <set>
#include <source_location>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "host/logging.hpp"

namespace host {
namespace {

struct WarningState {
  std::mutex lock;
  WarningCapture* capture = nullptr;
  // Warnings already shown: each distinct text and origin is shown once.
  std::set<std::tuple<std::string, std::string, std::string, unsigned>> shown;
};

WarningState& state() {
  static WarningState* s = new WarningState();  // used until exit, from any thread
  return *s;
}

// The library's files are compiled with their names relative to the source tree (see
// cmake/layers.cmake): they begin as this file's name does ("src/"), followed by one of the
// library's own folders, so that an application's file compiled by a relative name of its own
// ("src/main.cpp") is not taken for one of them.
constexpr std::string_view kThisFileInLibrary = "host/warnings.cpp";
constexpr std::string_view kLibraryFolders[] = {"host/", "net/", "platform/", "tavren_agents/"};

bool raised_inside_library(std::string_view file) {
  static const std::string_view library_root = [] {
    const std::string_view own = std::source_location::current().file_name();
    return own.ends_with(kThisFileInLibrary) ? own.substr(0, own.size() - kThisFileInLibrary.size())
                                             : std::string_view();
  }();
  if (library_root.empty() || !file.starts_with(library_root)) return false;
  file.remove_prefix(library_root.size());
  for (std::string_view folder : kLibraryFolders)
    if (file.starts_with(folder)) return true;
  return false;
}

// A deprecation is news for the code that calls the deprecated operation: an application's own
// call is shown, the library's use of its own deprecated operations is not (only a capture sees it).
bool shown_by_default(const WarningMessage& w) {
  return w.category != WarningCategory::DeprecationWarning || !raised_inside_library(w.filename);
}

}  // namespace

void record_warning(WarningCapture& capture, WarningMessage message) { capture.messages_.push_back(std::move(message)); }

void warn(std::string_view message, std::string_view category, std::source_location where) {
  WarningMessage w{std::string(category), std::string(message), where.file_name(), where.line(),
                   where.function_name()};
  WarningState& s = state();
  {
    std::lock_guard guard(s.lock);
    if (s.capture) {
      record_warning(*s.capture, std::move(w));
      return;
    }
    if (!shown_by_default(w) || !s.shown.emplace(w.category, w.message, w.filename, w.line).second) return;
  }
  get_logger("py.warnings").warning(fmt::format("{}:{}: {}: {}", w.filename, w.line, w.category, w.message));
}

void warn_deprecated(std::string_view message, std::source_location where) {
  warn(message, WarningCategory::DeprecationWarning, where);
}

void warn_deprecated_call(std::string_view name, std::string_view version, std::string_view reason,
                          std::source_location where) {
  warn(fmt::format("{} is deprecated since version {}: {}", name, version, reason),
       WarningCategory::DeprecationWarning, where);
}

WarningCapture::WarningCapture() {
  WarningState& s = state();
  std::lock_guard guard(s.lock);
  previous_ = s.capture;
  s.capture = this;
}

WarningCapture::~WarningCapture() {
  WarningState& s = state();
  std::lock_guard guard(s.lock);
  // Captures end in reverse order of their start; should one outlive an inner one, unlink it anyway.
  if (s.capture == this) {
    s.capture = previous_;
  } else {
    for (WarningCapture* c = s.capture; c; c = c->previous_) {
      if (c->previous_ == this) {
        c->previous_ = previous_;
        break;
      }
    }
  }
}

std::vector<WarningMessage> WarningCapture::messages() const {
  std::lock_guard guard(state().lock);
  return messages_;
}

std::vector<std::string> WarningCapture::texts() const {
  std::lock_guard guard(state().lock);
  std::vector<std::string> out;
  for (const WarningMessage& m : messages_) out.push_back(m.message);
  return out;
}

std::size_t WarningCapture::size() const {
  std::lock_guard guard(state().lock);
  return messages_.size();
}

void WarningCapture::clear() {
  std::lock_guard guard(state().lock);
  messages_.clear();
}

}  // namespace host
