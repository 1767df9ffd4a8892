// Reading an agent's plain stream the way the stream examples show it.
#pragma once

#include <string>

#include "host/generator.hpp"
#include "host/json.hpp"
#include "host/task.hpp"

namespace tavren_agents::examples::run_frame {

// Writes every text chunk of `stream` the moment it arrives (unchanged, no line break, flushed)
// and answers the chunks joined in arrival order. Chunks of any other kind (tool outputs, the
// failure record) are not shown; a failure record is noted as the run's failure (below).
host::Task<std::string> write_text_chunks(host::AsyncGenerator<host::Json> stream);

// Notes the failure record of a plain stream ({"error": "Streaming failed: ..."}) as the run's
// failure, so that the program ends with it (see frame::note_run_failure); other chunks are left.
void note_if_stream_failure(const host::Json& chunk);

}  // namespace tavren_agents::examples::run_frame
