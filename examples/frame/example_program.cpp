#include "examples/frame/example_program.hpp"

#include <cstdio>
#include <string>

#include "host/errors.hpp"

namespace tavren_agents::examples::frame {

int run_example_program(const std::function<void()>& body) {
  std::fflush(stdout);
  try {
    body();
    std::fflush(stdout);
    return 0;
  } catch (const host::Exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", std::string(e.kind()).c_str(), e.what());
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "error: %s\n", e.what());
  }
  return 1;
}

int run_async_example_program(const std::function<host::Task<void>()>& main) {
  return run_example_program([&] { host::run_blocking(main()); });
}

}  // namespace tavren_agents::examples::frame

#include <cstdlib>

namespace tavren_agents::examples::frame {

std::string example_setting(const char* name, std::string_view demonstration_value) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(demonstration_value);
}

}  // namespace tavren_agents::examples::frame
