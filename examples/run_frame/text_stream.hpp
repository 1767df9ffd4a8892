// Reading an agent's plain stream the way the stream examples show it.
#pragma once

#include <string>

#include "host/generator.hpp"
#include "host/json.hpp"
#include "host/task.hpp"

namespace tavren_agents::examples::run_frame {

// Writes every text chunk of `stream` the moment it arrives (unchanged, no line break, flushed)
// and answers the chunks joined in arrival order. Chunks of any other kind (tool outputs, the
// failure record) are passed over unread.
host::Task<std::string> write_text_chunks(host::AsyncGenerator<host::Json> stream);

}  // namespace tavren_agents::examples::run_frame
