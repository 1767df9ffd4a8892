#include "examples/run_frame/text_stream.hpp"

#include "examples/frame/example_program.hpp"
#include "examples/run_frame/program.hpp"
#include "host/pyformat.hpp"

namespace tavren_agents::examples::run_frame {

host::Task<std::string> write_text_chunks(host::AsyncGenerator<host::Json> stream) {
  std::string collected;
  while (auto chunk = co_await stream.next()) {
    if (!chunk->is_string()) {
      note_if_stream_failure(*chunk);
      continue;
    }
    const std::string_view text = chunk->as_string();
    write_piece(text);
    collected += text;
  }
  co_return collected;
}

void note_if_stream_failure(const host::Json& chunk) {
  const host::JsonObject* record = chunk.if_object();
  const host::Json* error = record != nullptr ? record->if_contains("error") : nullptr;
  if (error == nullptr) return;
  frame::note_failure_text(error->is_string() ? std::string(error->as_string()) : host::py_str(*error));
}

}  // namespace tavren_agents::examples::run_frame
