#include "examples/run_frame/program.hpp"

#include <cstdio>
#include <iostream>
#include <string>

#include "host/errors.hpp"
#include "host/pyformat.hpp"

namespace tavren_agents::examples::run_frame {

int run_blocking_main(const std::function<void()>& body) {
  try {
    body();
    std::cout.flush();
    return 0;
  } catch (const host::Exception& e) {
    std::cout.flush();
    std::fprintf(stderr, "%s: %s\n", std::string(e.kind()).c_str(), e.what());
  } catch (const std::exception& e) {
    std::cout.flush();
    std::fprintf(stderr, "error: %s\n", e.what());
  }
  return 1;
}

int run_main(const std::function<host::Task<void>()>& main) {
  return run_blocking_main([&] { host::run_blocking(main()); });
}

std::string output_text(const host::Json& result) {
  const host::JsonObject* map = result.if_object();
  const host::Json* output = map ? map->if_contains("output") : nullptr;
  if (output == nullptr) return "None";
  return output->is_string() ? std::string(output->as_string()) : host::py_str(*output);
}

void print_line(std::string_view text) { std::cout << text << '\n'; }

void write_piece(std::string_view text) { std::cout << text << std::flush; }

}  // namespace tavren_agents::examples::run_frame
