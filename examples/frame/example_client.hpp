// What the example clients share: discovery of the server on a port of the local machine, the
// assistant's instruction, reading and printing stream chunks.
//
// Discovery goes to http://localhost:<port>, or to the URL in EXAMPLE_DISCOVERY_URL when that is
// set (tests start the servers on free ports and point the clients at them with it).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/generator.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/a2a/agent_card.hpp"

namespace tavren_agents::agent {
class BaseAgent;
class LangGraphAgent;
}  // namespace tavren_agents::agent

namespace tavren_agents::examples::frame {

// The "AssistantAgent" of the example clients: a LangGraphAgent on the chat model gpt-4.1, no tools.
std::shared_ptr<agent::LangGraphAgent> make_chat_model_assistant(bool streaming = false);

// The instruction of the example assistants, line break and indentation included.
inline constexpr std::string_view ASSISTANT_INSTRUCTION =
    "You are a helpful assistant that can help with various tasks\n"
    "        by delegating to specialized agents.";

inline constexpr std::string_view WEATHER_QUESTION = "What is the weather in Jakarta?";

// http://localhost:<port>, unless EXAMPLE_DISCOVERY_URL says otherwise.
std::string discovery_url(int port);

// The cards served at discovery_url(port) (an empty list when there is none; discovery logs why).
std::vector<::a2a::AgentCard> discover_local_agents(int port);

// The first of the cards discovered at discovery_url(port). When there is none, host::IndexError
// "list index out of range", followed by the URL where no agent answered, so that the one-line
// report a client ends with says what to start.
const ::a2a::AgentCard& first_card(const std::vector<::a2a::AgentCard>& cards, int port);

// One line on standard output, flushed.
void print_line(std::string_view text = {});
// Text without a line end, flushed.
void print_text(std::string_view text);

// The entry `key` of a record as text (str() of a value that is no text); `fallback` when the
// record has no such entry.
std::string entry_text(const host::JsonObject& record, std::string_view key, std::string_view fallback = {});

// The "output" of a run's result as text ("None" when it has none).
std::string output_text(const host::Json& result);

// Python's list notation of the card's skill names: ['Weather Lookup', ...].
std::string skill_names_list(const ::a2a::AgentCard& card);

// Notes a chunk or result whose "status" is "error" (a failed, rejected or canceled task, an
// exchange that broke) as the run's failure, by its "content" (see note_run_failure).
void note_if_failed(const host::JsonObject& record);

// The blocking send_to_agent of `message` to `card`, its result noted as above.
host::JsonObject send_question(agent::BaseAgent& agent, const ::a2a::AgentCard& card, std::string message);

// Streams `message` to `card` through `agent` and hands every chunk to `on_chunk`, in order, until
// the stream ends; a failed chunk is noted as above once `on_chunk` has shown it. `options` are
// astream_to_agent's keywords ("metadata", say).
host::Task<void> stream_chunks(std::shared_ptr<agent::BaseAgent> agent, ::a2a::AgentCard card, std::string message,
                               host::JsonObject options, std::function<void(const host::JsonObject&)> on_chunk);

}  // namespace tavren_agents::examples::frame
