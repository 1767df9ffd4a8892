// Tests only: the turns of a conversation with an agent, each on a thread it names.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "host/json.hpp"
#include "host/task.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"

namespace agents_integration {

// The run options that put a run on a thread.
inline host::JsonObject on_thread(const std::string& thread_id) {
  return host::JsonObject{{"configurable", host::JsonObject{{"thread_id", thread_id}}}};
}

// The answer of one turn, or the error that ended it.
inline host::Task<std::string> answer_of(std::shared_ptr<tavren_agents::agent::LangGraphReactAgent> agent,
                                         std::string question, std::string thread_id) {
  try {
    const host::Json result = co_await agent->arun(std::move(question), on_thread(thread_id));
    co_return std::string(result.at("output").as_string());
  } catch (const std::exception& e) {
    co_return std::string("failed: ") + e.what();
  }
}

}  // namespace agents_integration
