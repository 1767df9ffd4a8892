#include "host/warnings.hpp"

#include <mutex>
#include <set>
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
    if (!s.shown.emplace(w.category, w.message, w.filename, w.line).second) return;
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
