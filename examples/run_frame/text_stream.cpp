#include "examples/run_frame/text_stream.hpp"

#include "examples/run_frame/program.hpp"

namespace tavren_agents::examples::run_frame {

host::Task<std::string> write_text_chunks(host::AsyncGenerator<host::Json> stream) {
  std::string collected;
  while (auto chunk = co_await stream.next()) {
    if (!chunk->is_string()) continue;
    const std::string_view text = chunk->as_string();
    write_piece(text);
    collected += text;
  }
  co_return collected;
}

}  // namespace tavren_agents::examples::run_frame
