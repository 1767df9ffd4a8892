// Streams the weather question to the weather server on port 8001, logs the progress as it comes
// and the collected final answer at the end.
// (EXAMPLE_DISCOVERY_URL, when set, replaces the discovery URL http://localhost:8001.)
#include "examples/frame/client_flows.hpp"
#include "examples/frame/example_agents.hpp"
#include "examples/frame/example_client.hpp"
#include "examples/frame/example_program.hpp"
#include "examples/frame/example_server.hpp"
#include "host/logging.hpp"

namespace {

using namespace tavren_agents;
namespace frame = examples::frame;

// The program's asynchronous main (C++ keeps the name `main` for the entry).
host::Task<void> main_coroutine() {
  host::Logger& logger = frame::example_logger("hello_world_a2a_langgraph_client_streaming");
  std::shared_ptr<agent::BaseAgent> assistant = frame::make_chat_model_assistant(/*streaming=*/true);
  co_await frame::log_streamed_answer(logger, std::move(assistant), 8001);
}

}  // namespace

int main() { return frame::run_async_example_program(main_coroutine); }
