#include "host/errors.hpp"

#include <boost/system/system_error.hpp>

namespace host {

namespace {

// A Boost error's text carries the library's own source location and function ("not a number
// [boost.json:24 at .../value.hpp:2370:9 in function ...]"): a model, a client or a log reader
// gets the message alone.
std::string without_source_location(const boost::system::system_error& error) {
  std::string text = error.what();
  const std::string detail = error.code().what();
  if (text.size() >= detail.size() && text.compare(text.size() - detail.size(), detail.size(), detail) == 0)
    text.replace(text.size() - detail.size(), detail.size(), error.code().message());
  return text;
}

}  // namespace

std::string describe(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return without_source_location(e);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const CancelledError& e) {
    return e.message();
  } catch (const GeneratorExit&) {
    return {};
  } catch (...) {
    return "unknown error";
  }
}

std::string kind_of(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    return std::string(e.kind());
  } catch (const CancelledError&) {
    return "CancelledError";
  } catch (const GeneratorExit&) {
    return "GeneratorExit";
  } catch (...) {
    return "Exception";
  }
}

namespace {

// Rethrows the exception being handled when it is a cancellation or a generator's exit.
void let_cancellation_through() {
  try {
    throw;
  } catch (const CancelledError&) {
    throw;
  } catch (const GeneratorExit&) {
    throw;
  } catch (...) {
  }
}

}  // namespace

std::string current_error_message() {
  let_cancellation_through();
  return describe(std::current_exception());
}

std::exception_ptr current_error_as_exception() {
  let_cancellation_through();
  try {
    throw;
  } catch (const boost::system::system_error& e) {
    return std::make_exception_ptr(Exception(without_source_location(e), std::current_exception()));
  } catch (const std::exception&) {
    return std::current_exception();
  } catch (...) {
    return std::make_exception_ptr(Exception(describe(std::current_exception()), std::current_exception()));
  }
}

}  // namespace host
