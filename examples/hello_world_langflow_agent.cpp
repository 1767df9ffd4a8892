// A LangflowAgent against a Langflow server: lists the server's flows, picks the third (or falls
// back to a fixed flow), checks the server's health, and puts one greeting to the agent three
// ways: a whole answer, a streamed answer, and a conversation whose thread id keeps a Langflow
// session. Needs LANGFLOW_API_KEY (also from the nearest ".env" file, loaded first).
// TAVREN_EXAMPLE_LANGFLOW_URL points it at another Langflow server than http://127.0.0.1:7860.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "examples/frame/example_program.hpp"
#include "examples/run_frame/program.hpp"
#include "examples/run_frame/text_stream.hpp"
#include "host/codec.hpp"
#include "host/pyformat.hpp"
#include "tavren_agents/agent/langflow_agent.hpp"
#include "tavren_agents/utils/env_loader.hpp"

using namespace tavren_agents;
using namespace tavren_agents::examples::run_frame;

namespace {

// Runs a chain in which each step feeds the next: fetch_flow_id yields an id and a name,
// create_agent turns them into a shared agent, and the three demonstrations use that agent one
// after another. An empty id is the signal to stop before an agent is built. Listing errors lead
// to the fixed flow instead, and the streaming and session steps print their own errors so that
// the program can go on.
constexpr std::string_view FALLBACK_FLOW_ID = "5b3f0c2e-8d4a-4e6b-9f1a-2c7d8e9f0a1b";
constexpr std::string_view GREETING = "Hello, how are you?";

// The server both the listing client and the agent use.
std::string langflow_base_url() {
  return examples::frame::example_setting("TAVREN_EXAMPLE_LANGFLOW_URL", "http://127.0.0.1:7860");
}

// The placeholder is used only when the key is absent. A key that is present with a null or other
// non-string value is rendered by py_str instead.
std::string shown(const host::JsonObject& flow, std::string_view key, std::string_view missing) {
  const host::Json* value = flow.if_contains(key);
  if (value == nullptr) return std::string(missing);
  return value->is_string() ? std::string(value->as_string()) : host::py_str(*value);
}

std::string error_text(const std::exception& e) { return e.what(); }

// Has three outcomes: the third flow's id and name, an empty pair when the list is empty or that
// flow has no usable id, and the fallback pair when anything in the try block throws.
host::Task<std::pair<std::string, std::string>> fetch_flow_id() {
  print_line("Fetching available flows...");
  clients::langflow::LangflowApiClientOptions client_options;
  client_options.base_url = langflow_base_url();
  // getenv returns null for an unset variable, and a std::string must not be built from null; the
  // option then keeps its default.
  if (const char* key = std::getenv("LANGFLOW_API_KEY")) client_options.api_key = std::string(key);
  clients::langflow::LangflowApiClient client(client_options);
  std::string failure;
  try {
    clients::langflow::GetAllFlowsOptions options;
    options.remove_example_flows = true;
    host::JsonArray flows = co_await client.get_all_flows(std::move(options));
    print_line(host::py_str(flows));
    if (flows.empty()) {
      print_line("❌ No flows found!");
      co_return std::pair<std::string, std::string>{};
    }
    print_line("Found " + std::to_string(flows.size()) + " flows:");
    // Shows at most five entries, although the count above covers them all: with 8 flows it says 8
    // and lists 1 to 5.
    for (std::size_t i = 0; i < flows.size() && i < 5; ++i) {
      const host::JsonObject& flow = flows[i].as_object();
      print_line("  " + std::to_string(i + 1) + ". " + shown(flow, "name", "Unnamed") + " (ID: " +
                 shown(flow, "id", "No ID") + ")");
    }
    // Index 2 needs at least three flows. With one or two, this throw goes to the handler below
    // and selects the fallback flow, whereas an empty list has already returned and ends the demo.
    if (flows.size() < 3) throw host::IndexError("list index out of range");
    const host::JsonObject& selected = flows[2].as_object();
    const host::Json* id = selected.if_contains("id");
    const std::string flow_name = shown(selected, "name", "Unknown Flow");
    // Tests the value as well as the key, since an empty id returned from here would look like the
    // stop signal to main_coroutine.
    if (id == nullptr || !host::truthy(*id)) {
      print_line("❌ Selected flow has no ID!");
      co_return std::pair<std::string, std::string>{};
    }
    const std::string flow_id = id->is_string() ? std::string(id->as_string()) : host::py_str(*id);
    print_line("✅ Selected flow: " + flow_name + " (ID: " + flow_id + ")");
    print_line(SEPARATOR);
    co_return std::pair{flow_id, flow_name};
  } catch (const std::exception& e) {
    examples::frame::note_caught_error(e);
    failure = error_text(e);
  }
  // Reached only through the handler, because every path through the try block returns or throws.
  print_line("❌ Error fetching flows: " + failure);
  print_line("Falling back to hardcoded flow ID...");
  co_return std::pair{std::string(FALLBACK_FLOW_ID), std::string("Fallback Flow")};
}

// Takes the strings by value so that the coroutine owns them across its suspension at the health
// check. The check's result is only printed: the agent is returned either way.
host::Task<std::shared_ptr<agent::LangflowAgent>> create_agent(std::string flow_id, std::string flow_name) {
  agent::LangflowAgentOptions options;
  options.name = "HelloWorldLangflow";
  options.flow_id = flow_id;
  options.description = "A Langflow agent using flow: " + flow_name;
  options.base_url = langflow_base_url();
  auto langflow_agent = std::make_shared<agent::LangflowAgent>(std::move(options));
  print_line("Created agent: " + langflow_agent->name);
  print_line("Flow ID: " + flow_id);
  print_line("API Base URL: " + langflow_agent->api_client->base_url);
  print_line("Testing health check...");
  const bool healthy = co_await langflow_agent->health_check();
  print_line(std::string("API Health: ") + (healthy ? "✓ Healthy" : "✗ Unhealthy"));
  print_line(SEPARATOR);
  co_return langflow_agent;
}

std::string text_of(const host::Json& value) {
  return value.is_string() ? std::string(value.as_string()) : host::py_str(value);
}

// Has no handler, unlike the other two demonstrations: an exception here passes through
// main_coroutine and skips both of them.
host::Task<void> demonstrate_regular_execution(std::shared_ptr<agent::LangflowAgent> langflow_agent) {
  print_line("Example 1: Regular execution");
  std::string query(GREETING);
  host::JsonObject kwargs;
  host::Json answer = co_await langflow_agent->arun(std::move(query), std::move(kwargs));
  print_line("Message 1: " + text_of(answer));
  print_line(SEPARATOR);
}

host::Task<void> demonstrate_streaming(std::shared_ptr<agent::LangflowAgent> langflow_agent) {
  print_line("Example 2: Regular streaming");
  std::string failure;
  try {
    print_line("Streaming response:");
    auto stream = langflow_agent->arun_stream(std::string(GREETING), {});
    // Ends when next() yields no chunk. Each chunk gets its own line, and it is also checked for a
    // failure, which can arrive as data rather than as an exception.
    while (auto chunk = co_await stream.next()) {
      print_line(text_of(*chunk));
      note_if_stream_failure(*chunk);
    }
    print_line("");
  } catch (const std::exception& e) {
    examples::frame::note_caught_error(e);
    // The prefix keeps this string non-empty even if the exception's text is empty, so the check
    // after the handler still reports it.
    failure = "Streaming Error: " + error_text(e);
  }
  if (!failure.empty()) print_line(failure);
  print_line(SEPARATOR);
}

host::Task<void> demonstrate_session_management(std::shared_ptr<agent::LangflowAgent> langflow_agent) {
  print_line("Example 3: Session management");
  // A fresh id for each run keeps the conversation apart from those of earlier runs.
  const std::string session_thread_id = "conversation-" + host::uuid4();
  std::string failure;
  try {
    struct Message {
      std::string label, text, thread_id;
    };
    // The first two messages share a thread id, so the second can draw on the name given in the
    // first. The third asks the same question under a new id, to show that the name does not carry
    // over.
    const Message messages[] = {{"Message 1: ", "My name is Nadia", session_thread_id},
                                {"Message 2: ", "What's my name?", session_thread_id},
                                {"Message 3 (new thread): ", "What's my name?", "new-conversation-" + host::uuid4()}};
    for (const Message& message : messages) {
      host::JsonObject kwargs{{"configurable", {{"thread_id", message.thread_id}}}};
      std::string query = message.text;
      host::Json answer = co_await langflow_agent->arun(std::move(query), std::move(kwargs));
      print_line(message.label + text_of(answer));
    }
  } catch (const std::exception& e) {
    examples::frame::note_caught_error(e);
    failure = "Session Error: " + error_text(e);
  }
  if (!failure.empty()) print_line(failure);
  print_line(SEPARATOR);
}

host::Task<void> main_coroutine() {
  auto [flow_id, flow_name] = co_await fetch_flow_id();
  // Empty only when the server answered but offered no usable flow; a failed listing brings the
  // fallback id and continues.
  if (flow_id.empty()) co_return;
  auto langflow_agent = co_await create_agent(flow_id, flow_name);
  co_await demonstrate_regular_execution(langflow_agent);
  co_await demonstrate_streaming(langflow_agent);
  co_await demonstrate_session_management(langflow_agent);
  print_line("Demo completed!");
}

}  // namespace

// The file must be loaded before the coroutine starts, because fetch_flow_id and langflow_base_url
// read their settings while it runs.
int main() {
  // As a ".env" loader does by default: a variable already set in the environment keeps its value.
  utils::load_local_env(false);
  return run_main(main_coroutine);
}
