// The exception kinds of the library.
//
// Every ordinary error derives from host::Exception (and so from std::exception). Cancellation is
// host::CancelledError and GeneratorExit, which deliberately sit outside std::exception so that a
// handler for ordinary errors (`catch (const std::exception&)`) never swallows them.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace host {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message, std::exception_ptr cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  // The error this one was raised from, if any ("raise ... from cause").
  const std::exception_ptr& cause() const noexcept { return cause_; }
  // The kind's name as the logs show it, e.g. "ValueError".
  virtual std::string_view kind() const noexcept { return "Exception"; }

 private:
  std::string message_;
  std::exception_ptr cause_;
};

#define HOST_DEFINE_ERROR(Name, Base)                              \
  class Name : public Base {                                       \
   public:                                                         \
    using Base::Base;                                              \
    std::string_view kind() const noexcept override { return #Name; } \
  };

HOST_DEFINE_ERROR(ValueError, Exception)
HOST_DEFINE_ERROR(ValidationError, ValueError)
HOST_DEFINE_ERROR(TypeError, Exception)
HOST_DEFINE_ERROR(LookupError, Exception)
HOST_DEFINE_ERROR(KeyError, LookupError)
HOST_DEFINE_ERROR(IndexError, LookupError)
HOST_DEFINE_ERROR(AttributeError, Exception)
HOST_DEFINE_ERROR(RuntimeError, Exception)
HOST_DEFINE_ERROR(NotImplementedError, RuntimeError)
HOST_DEFINE_ERROR(RecursionError, RuntimeError)
HOST_DEFINE_ERROR(OSError, Exception)
HOST_DEFINE_ERROR(ConnectionError, OSError)
HOST_DEFINE_ERROR(FileNotFoundError, OSError)
HOST_DEFINE_ERROR(TimeoutError, OSError)
HOST_DEFINE_ERROR(ImportError, Exception)

#undef HOST_DEFINE_ERROR

// Raised inside a task that was cancelled. Not a std::exception on purpose.
class CancelledError {
 public:
  CancelledError() = default;
  explicit CancelledError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept { return message_.empty() ? "CancelledError" : message_.c_str(); }

 private:
  std::string message_;
};

// Thrown into a suspended generator body when its consumer closes or drops it.
class GeneratorExit {
 public:
  const char* what() const noexcept { return "GeneratorExit"; }
};

// The message of any exception_ptr: what() for std::exception (a Boost error's without the
// library's source location), the kind's text otherwise.
std::string describe(const std::exception_ptr& error);
// The kind name of an exception_ptr ("ValueError", "CancelledError", "Exception" for others).
std::string kind_of(const std::exception_ptr& error);

// For a handler around code a user handed the library, which may throw anything. Call only inside
// a catch block. A cancellation or a generator's exit is rethrown as it is: no such handler may
// turn it into an answer.
//  current_error_message: the message of the exception being handled, as describe() gives it.
//  current_error_as_exception: the exception being handled when it is a std::exception, else a
//    host::Exception with describe()'s message ("unknown error" for a kind that has none) whose
//    cause is the original; a Boost error becomes one too, so that its source location stays out.
std::string current_error_message();
std::exception_ptr current_error_as_exception();

}  // namespace host
