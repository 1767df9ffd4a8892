/*
 * Runs an example's body inside the shared program frame, which supplies the exit status, and
 * writes its text to standard output. run_main wraps its coroutine in a blocking body, so both
 * kinds of program take the same path.
 */
#include "examples/run_frame/program.hpp"

#include <iostream>
#include <string>

#include "examples/frame/example_program.hpp"
#include "host/pyformat.hpp"

namespace tavren_agents::examples::run_frame {

int run_blocking_main(const std::function<void()>& body) {
  return frame::run_example_program([&] {
    body();
    // Reached only when the body returns; an exception passes it by.
    std::cout.flush();
  });
}

int run_main(const std::function<host::Task<void>()>& main) {
  return run_blocking_main([&] { host::run_blocking(main()); });
}

std::string output_text(const host::Json& result) {
  const host::JsonObject* map = result.if_object();
  const host::Json* output = map ? map->if_contains("output") : nullptr;
  // Also the answer for a result that is no JSON object, such as a bare string.
  if (output == nullptr) return "None";
  return output->is_string() ? std::string(output->as_string()) : host::py_str(*output);
}

void print_line(std::string_view text) { std::cout << text << '\n'; }

void write_piece(std::string_view text) { std::cout << text << std::flush; }

}  // namespace tavren_agents::examples::run_frame
