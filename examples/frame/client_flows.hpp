// The ways the example clients ask their server one question, told once for every kind of local
// agent: directly, through the local agent's own run with the server as a tool, or as a stream.
// Each shows what comes back as its program's steps say; a failed task or exchange (a result or
// chunk with "status" "error") is noted besides, so that the program ends with that error as its
// last line and a failing exit status (see note_run_failure).
#pragma once

#include <memory>
#include <string>

#include "host/task.hpp"

namespace host {
class Logger;
}
namespace tavren_agents::agent {
class BaseAgent;
}

namespace tavren_agents::examples::frame {

// Discovers the server on `port`, sends it the weather question with the blocking send_to_agent
// and prints the result's "content" (IndexError naming the discovery URL when nothing was discovered).
void print_direct_answer(agent::BaseAgent& assistant, int port);

// Registers whatever is discovered on `port` as tools of `assistant`, runs it on the weather
// question and prints the result's "output".
void print_agent_answer(agent::BaseAgent& assistant, int port);

// The same two, told through `logger`: "Processing Query: ...", then for the direct call "Raw
// response: " with the whole result as indented JSON and "Agent Response: " with its "content",
// for the agent's run "Assistant Agent Response: " with its "output".
void log_direct_answer(host::Logger& logger, agent::BaseAgent& assistant, int port);
void log_agent_answer(host::Logger& logger, agent::BaseAgent& assistant, int port);

// Streams `question` to the first card found on `port` and prints every chunk's "content" on a
// line of its own (an empty line for a chunk without).
host::Task<void> print_streamed_contents(std::shared_ptr<agent::BaseAgent> assistant, int port, std::string question);

// Streams the weather question to the first card found on `port`: logs "Processing Query: ..." before,
// "Event Working: <content>" for working chunks with content, and "Agent Response: " with the
// contents of the completed chunks joined, which it also answers.
host::Task<std::string> log_streamed_answer(host::Logger& logger, std::shared_ptr<agent::BaseAgent> assistant, int port);

}  // namespace tavren_agents::examples::frame
