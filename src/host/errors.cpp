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

}  // namespace host
