// Four separate streamed turns with the memory coordinator on port 8002: the later turns can only
// be answered from what its memory kept of the earlier ones. The ".env" file is loaded first and
// its values replace variables already set.
// (EXAMPLE_DISCOVERY_URL, when set, replaces the discovery URL http://localhost:8002.)
#include "examples/frame/example_agents.hpp"
#include "examples/frame/example_client.hpp"
#include "examples/frame/example_program.hpp"
#include "examples/frame/example_server.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/pyformat.hpp"
#include "tavren_agents/utils/env_loader.hpp"

namespace {

using namespace tavren_agents;
namespace frame = examples::frame;

// Sends four fixed turns, one after another, to the first agent found and prints what comes back.
// main_coroutine does the discovery, test_memory_persistence walks through the turns, and
// run_memory_test streams a single one. No answer is handed from one turn to the next on this
// side, so the order of the turns matters: later questions ask about facts stated earlier. A turn
// that fails with a std::exception is reported and the next one still runs.
host::Logger& logger() { return frame::example_logger("hello_world_a2a_mem0_coordinator_client"); }

const std::string RULE(60, '=');

// The agents offer send_to_agent and asend_to_agent, but no send_to_agent_async: the fallback that
// asks for it can only fail, as it always has.
host::JsonObject send_to_agent_async(agent::BaseAgent& client_agent) {
  throw host::AttributeError("'" + std::string(client_agent.class_name()) +
                             "' object has no attribute 'send_to_agent_async'");
}

// Runs one turn and returns its text under "content", which is either the streamed text or, after
// a streaming error, whatever the fallback branch stored. The parameters are taken by value so
// that they live in the coroutine's own frame while it is suspended.
host::Task<host::JsonObject> run_memory_test(std::shared_ptr<agent::BaseAgent> client_agent, ::a2a::AgentCard agent_card,
                                             int test_num, std::string title, std::string query) {
  frame::print_line("\n" + RULE);
  frame::print_line("TEST " + std::to_string(test_num) + ": " + title);
  frame::print_line(RULE);
  frame::print_line("Query: " + query);
  frame::print_line("Streaming response:");
  std::string full_response;
  int chunk_count = 0;
  std::optional<std::string> streaming_error;
  try {
    // Captures the counter and the text by reference. Both are locals of this coroutine, so they
    // outlive the awaited stream that calls the function.
    std::function<void(const host::JsonObject&)> on_chunk = [&](const host::JsonObject& chunk) {
      ++chunk_count;
      logger().debug("Chunk {}: {}", chunk_count, host::py_repr(chunk));
      const std::string content = frame::entry_text(chunk, "content");
      // A chunk without text is still counted, but it adds nothing to full_response and only
      // leaves a marker on the screen.
      if (content.empty()) {
        frame::print_text("[No content in chunk]");
        return;
      }
      frame::print_line(content);
      full_response += content;
    };
    host::JsonObject no_options;
    co_await frame::stream_chunks(client_agent, std::move(agent_card), query, std::move(no_options), std::move(on_chunk));
    logger().debug("Total chunks received: {}", chunk_count);
  } catch (const std::exception& e) {
    frame::note_caught_error(e);
    streaming_error = e.what();
  }
  // Reached after the handler has finished. Text collected before the error is still in
  // full_response at this point, but both ways through this branch overwrite it, so a partial
  // answer does not appear in the final line.
  if (streaming_error) {
    frame::print_line("\n❌ Streaming error: " + *streaming_error);
    frame::print_line("⚠️  Falling back to synchronous request...");
    try {
      host::JsonObject result = send_to_agent_async(*client_agent);
      full_response = frame::entry_text(result, "content", "Error: No content received");
      frame::print_line(full_response);
    } catch (const std::exception& e) {
      frame::print_line(std::string("❌ Fallback also failed: ") + e.what());
      // Joins both messages, since the first error is usually the one worth looking into. A
      // streaming error "timeout" gives "... Streaming error: timeout, Fallback error: ..."
      // followed by the second message.
      full_response = "Error: Both streaming and fallback failed. Streaming error: " + *streaming_error +
                      ", Fallback error: " + e.what();
    }
  }
  frame::print_line("\n📝 Full response: " + full_response);
  co_return host::JsonObject{{"content", full_response}};
}

// Fixed text, printed after the last turn whatever the answers were. It lists what to look for in
// the output above; nothing here checks the answers.
constexpr std::string_view SUMMARY[] = {
    "✅ The Mem0 Memory-enabled Coordinator should have:",
    "   - Remembered your name (Alex)",
    "   - Remembered your location (Singapore)",
    "   - Used memory context in responses (Turn 2, 3, 4)",
    "   - Coordinated with sub-agents while maintaining memory (Turn 3, 4)",
    "   - Retrieved relevant memories for each query",
    "   - Enhanced memory understanding over time (e.g., 'Is from Singapore')",
    "\n📝 Note: This A2A streaming version mirrors the direct example but uses agent-to-agent communication!",
    "\n🔍 STREAMING DIAGNOSTICS:",
    "============================================================",
    "If you see 'Performing agent tasks' repeatedly:",
    "- This indicates the server is not properly streaming",
    "- The agent may be failing due to API key issues",
    "- Check server logs for OpenAI API authentication errors",
    "- With valid API keys, you should see real-time content streaming",
};

host::Task<void> test_memory_persistence(std::shared_ptr<agent::BaseAgent> client_agent, ::a2a::AgentCard agent_card) {
  struct Turn {
    std::string title;
    std::string query;
  };
  // The order carries the test. Turns 2 and 3 need the name or the place from turn 1, and turn 4
  // asks for the calculation of turn 3, where 15 * 23 is 345. Moving a turn ahead of the one it
  // relies on makes its question unanswerable.
  const std::vector<Turn> turns = {
      {"Memory Introduction", "My name is Alex. I live in Singapore. Please remember this."},
      {"Memory Recall & Greeting", "Where do I live, and please greet me by name?"},
      {"Calculation & Location Facts", "Please calculate 15 * 23 and tell me some general facts about where I live."},
      {"Memory Recall of Previous Calculation", "What calculation did I ask for and what was the result?"},
  };
  for (std::size_t i = 0; i < turns.size(); ++i) {
    std::string title = turns[i].title;
    std::string query = turns[i].query;
    // The agent and the card are passed as copies because the next turns need them again. The
    // index is shifted by one, so turn 0 is printed as "TEST 1".
    co_await run_memory_test(client_agent, agent_card, static_cast<int>(i + 1), std::move(title), std::move(query));
    // Only the first turn is followed by a pause, which puts a gap between stating the facts and
    // the first question about them.
    if (i == 0) {
      frame::print_line("Memory stored: The agent should now remember your name and location");
      co_await host::sleep(2);
    }
  }
  frame::print_line("\n" + RULE);
  frame::print_line("MEMORY TEST SUMMARY");
  frame::print_line(RULE);
  for (std::string_view line : SUMMARY) frame::print_line(line);
}

// The program's asynchronous main (C++ keeps the name `main` for the entry).
host::Task<void> main_coroutine() {
  std::shared_ptr<agent::BaseAgent> client_agent = frame::make_agent<agent::LangGraphAgent>(
      "MemoryTestClient", "You are a client that tests memory capabilities of agents.",
      frame::chat_openai("gpt-4.1", {.streaming = true}));
  frame::print_line("🔍 Discovering Mem0 Memory-enabled Coordinator Agent...");
  const std::vector<::a2a::AgentCard> cards = frame::discover_local_agents(8002);
  if (cards.empty()) {
    frame::print_line("❌ No agents discovered. Make sure the Mem0 coordinator server is running on " +
                      frame::discovery_url(8002));
    co_return;
  }
  ::a2a::AgentCard card = cards.front();
  frame::print_line("✅ Found agent: " + card.name);
  frame::print_line("   Description: " + card.description);
  frame::print_line("   Skills: " + frame::skill_names_list(card));
  co_await test_memory_persistence(std::move(client_agent), std::move(card));
}

}  // namespace

int main() {
  logger();
  // Has to come before the run starts, because main_coroutine creates the chat model and does the
  // discovery, and the discovery URL can be set through the environment.
  utils::load_local_env();
  return frame::run_async_example_program(main_coroutine);
}
