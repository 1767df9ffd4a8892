// What the example clients share: discovery of the server on a port of the local machine, the
// assistant's instruction, and the report of an uncaught failure.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/a2a/agent_card.hpp"

namespace tavren_agents::agent {
class LangGraphAgent;
}

namespace tavren_agents::examples::frame {

// The "AssistantAgent" of the example clients: a LangGraphAgent on the chat model gpt-4.1, no tools.
std::shared_ptr<agent::LangGraphAgent> make_chat_model_assistant();

// The instruction of the example assistants, line break and indentation included.
inline constexpr std::string_view ASSISTANT_INSTRUCTION =
    "You are a helpful assistant that can help with various tasks\n"
    "        by delegating to specialized agents.";

inline constexpr std::string_view WEATHER_QUESTION = "What is the weather in Jakarta?";

// The cards served at http://localhost:<port> (an empty list when there is none; discovery logs
// why).
std::vector<::a2a::AgentCard> discover_local_agents(int port);

// The first card; host::IndexError "list index out of range" when discovery found none.
const ::a2a::AgentCard& first_card(const std::vector<::a2a::AgentCard>& cards);

// Runs `body`; an uncaught error is reported on standard error and gives exit status 1.
int run_example_client(const std::function<void()>& body);

}  // namespace tavren_agents::examples::frame
