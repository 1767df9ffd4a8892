// The Google ADK agents of the example programs.
#pragma once

#include <memory>
#include <string>

#include "tavren_agents/agent/google_adk_agent.hpp"

namespace tavren_agents::examples::frame {

// A GoogleADKAgent on "gemini-2.0-flash" without tools, as the ADK example clients build it.
std::shared_ptr<agent::GoogleADKAgent> adk_client_agent(std::string name, std::string instruction, int max_iterations);

// The warning a program on a Gemini model gives at its start when the environment holds no key
// for it (neither GOOGLE_API_KEY nor GEMINI_API_KEY, nor a credentials file in
// GOOGLE_APPLICATION_CREDENTIALS), as the programs on an OpenAI model id do for OPENAI_API_KEY:
// the ADK agent itself only finds out when it first calls the model, and then answers with the
// error as its text. Given once per process, however many agents the program builds.
void warn_when_no_google_key();

// The one-line instruction of the ADK assistants.
inline constexpr std::string_view ADK_ASSISTANT_INSTRUCTION =
    "You are a helpful assistant that can help with various tasks by delegating to specialized agents.";

}  // namespace tavren_agents::examples::frame
