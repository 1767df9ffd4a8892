// A channel for warnings that are not log messages (deprecations above all). By default a warning
// is shown through the logger "py.warnings" at WARNING level, once per distinct text and origin,
// except a DeprecationWarning whose origin lies in the library's own files: the library's use of
// its own deprecated operations is nothing the application can change. While a WarningCapture is
// alive, every warning is recorded by it instead, those included. The library's own files are
// named relative to the source tree ("src/..."); an application's as its compiler gave them.
// Callable from any thread.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// Category names of warnings; a member is its text.
struct WarningCategory {
  static constexpr std::string_view UserWarning = "UserWarning";
  static constexpr std::string_view DeprecationWarning = "DeprecationWarning";
  static constexpr std::string_view FutureWarning = "FutureWarning";
  static constexpr std::string_view RuntimeWarning = "RuntimeWarning";
};

struct WarningMessage {
  std::string category;
  std::string message;
  // Where the warning was issued (the caller of warn(), or the `where` it was given).
  std::string filename;
  unsigned line = 0;
  std::string function;
};

void warn(std::string_view message, std::string_view category = WarningCategory::UserWarning,
          std::source_location where = std::source_location::current());
void warn_deprecated(std::string_view message,
                     std::source_location where = std::source_location::current());
// The standard deprecation text of an operation: "<name> is deprecated since version <version>:
// <reason>", issued as a DeprecationWarning.
void warn_deprecated_call(std::string_view name, std::string_view version, std::string_view reason,
                          std::source_location where = std::source_location::current());

// Records every warning issued (on any thread) while it lives; captures nest, the innermost one
// records. Warnings recorded are not shown.
class WarningCapture {
 public:
  WarningCapture();
  ~WarningCapture();
  WarningCapture(const WarningCapture&) = delete;
  WarningCapture& operator=(const WarningCapture&) = delete;

  std::vector<WarningMessage> messages() const;
  // Only the messages' texts, in order.
  std::vector<std::string> texts() const;
  std::size_t size() const;
  void clear();

 private:
  friend void record_warning(WarningCapture&, WarningMessage);
  WarningCapture* previous_;
  std::vector<WarningMessage> messages_;
};

}  // namespace host
