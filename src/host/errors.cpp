#include "host/errors.hpp"

namespace host {

std::string describe(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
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
  } catch (const std::exception&) {
    return std::current_exception();
  } catch (...) {
    return std::make_exception_ptr(Exception(describe(std::current_exception()), std::current_exception()));
  }
}

}  // namespace host
