// Streams the weather question to the Google ADK weather server on port 8002, logs the progress as
// it comes and the collected final answer at the end.
// (EXAMPLE_DISCOVERY_URL, when set, replaces the discovery URL http://localhost:8002.)
#include "examples/frame/adk_agents.hpp"
#include "examples/frame/client_flows.hpp"
#include "examples/frame/example_program.hpp"
#include "examples/frame/example_server.hpp"

int main() {
  using namespace tavren_agents;
  namespace frame = examples::frame;
  host::Logger& logger = frame::example_logger("hello_world_a2a_google_adk_client_streaming");
  return frame::run_async_example_program([&]() -> host::Task<void> {
    std::shared_ptr<agent::BaseAgent> assistant = frame::adk_client_agent(
        "GoogleADKWeatherAgent", "You are a helpful assistant that can help with various tasks", /*max_iterations=*/5);
    co_await frame::log_streamed_answer(logger, std::move(assistant), 8002);
  });
}
