// Streams a time and weather task to the tool-streaming server on port 8003 and pretty-prints
// every chunk whole, so that the inner agent's tool calls and results can be seen as they come.
// (EXAMPLE_DISCOVERY_URL, when set, replaces the discovery URL http://localhost:8003.)
#include "examples/frame/example_agents.hpp"
#include "examples/frame/example_client.hpp"
#include "examples/frame/example_program.hpp"
#include "examples/frame/pretty_print.hpp"

namespace {

using namespace tavren_agents;
namespace frame = examples::frame;

// Looks up the agents behind the discovery URL, lists them with their skills, and streams one
// fixed question to the first of them through a local assistant. main_coroutine builds the
// assistant and gives it to discover_and_stream, which does the lookup and then prints each chunk
// under a dashed rule as it arrives. A std::exception from that step becomes a printed message
// with setup hints, so main_coroutine still ends normally.
constexpr std::string_view INSTRUCTION =
    "You are a helpful assistant that can help with various tasks\n"
    "        by delegating to specialized agents. You have access to time and weather\n"
    "        agents that can provide current time information and weather data\n"
    "        for specific cities.\n"
    "\n"
    "        When users ask for time or weather-related tasks, delegate them to the\n"
    "        time/weather agent. Provide clear summaries of the results and help\n"
    "        interpret the information that's provided.";

host::Task<void> discover_and_stream(std::shared_ptr<agent::BaseAgent> assistant) {
  const std::vector<::a2a::AgentCard> cards = frame::discover_local_agents(8003);
  // An empty list is an ordinary outcome here, not an exception: the hint is printed and the
  // coroutine ends. This also guards cards.front() below, which must not be called on an empty
  // vector.
  if (cards.empty()) {
    frame::print_line("❌ No time & weather agents found!");
    frame::print_line("   Make sure the agent server is running on " + frame::discovery_url(8003));
    co_return;
  }
  frame::print_line("✅ Found " + std::to_string(cards.size()) + " time & weather agent(s)");
  for (std::size_t i = 0; i < cards.size(); ++i) {
    frame::print_line("   " + std::to_string(i + 1) + ". " + cards[i].name + ": " + cards[i].description);
    if (cards[i].skills.empty()) continue;
    std::string names;
    // The separator goes in front of a name once there is text before it, so skills "a" and "b"
    // give "a, b" with no trailing comma.
    for (const auto& skill : cards[i].skills) names += (names.empty() ? "" : ", ") + skill.name;
    frame::print_line("      Skills: " + names);
  }
  std::string task = "what time is it and what is the weather in jakarta?";
  frame::print_line("📝 Task: " + task);
  std::function<void(const host::JsonObject&)> print_chunk = [](const host::JsonObject& chunk) {
    frame::print_line(std::string(40, '-'));
    frame::print_line(frame::pretty_format(chunk));
  };
  ::a2a::AgentCard card = cards.front();
  host::JsonObject no_options;
  co_await frame::stream_chunks(std::move(assistant), std::move(card), std::move(task), std::move(no_options),
                                std::move(print_chunk));
  frame::print_line("\n" + std::string(60, '='));
  frame::print_line("\n🎉 Time & Weather agent task finished!");
}

// The program's asynchronous main (C++ keeps the name `main` for the entry).
host::Task<void> main_coroutine() {
  frame::print_line("🚀 Starting Time & Weather Agent Client Demo");
  frame::print_line(std::string(60, '='));
  std::shared_ptr<agent::BaseAgent> assistant = frame::make_agent<agent::LangChainAgent>(
      "TimeWeatherAssistantAgentLangChain", std::string(INSTRUCTION), "openai/gpt-4o");
  frame::print_line("🔍 Discovering available time & weather agents...");
  // Stays empty when discover_and_stream returns, which includes the case where no agent was
  // found, so the hints below are not added to that message. Only a caught exception fills it.
  std::optional<std::string> failure;
  try {
    co_await discover_and_stream(std::move(assistant));
  } catch (const std::exception& e) {
    frame::note_caught_error(e);
    failure = e.what();
  }
  if (!failure) co_return;
  frame::print_line("❌ Error during time & weather query: " + *failure);
  frame::print_line("   Make sure:");
  frame::print_line("   1. The time & weather server is running (build/default/examples/hello_world_a2a_langgraph_server_tool_streaming)");
  frame::print_line("   2. OPENAI_API_KEY is set in your environment");
}

}  // namespace

int main() { return frame::run_async_example_program(main_coroutine); }
