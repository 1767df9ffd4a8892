// Tests only: the turns of a conversation with an agent, each on a thread it names.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/pyformat.hpp"
#include "host/task.hpp"
#include "platform/langgraph/checkpoint.hpp"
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

// A message content's text: a text as it stands, anything else in its Python form.
inline std::string text_of(const host::Json& value) {
  return value.is_string() ? std::string(value.as_string()) : host::py_str(value);
}

// The texts of the tool answers the thread's last checkpoint holds, in their order.
inline std::vector<std::string> stored_tool_answers(const langgraph::InMemorySaver& saver, const std::string& thread) {
  std::vector<std::string> texts;
  const std::optional<langgraph::Checkpoint> last = saver.get(thread);
  if (!last) return {"no checkpoint"};
  for (const auto& message : last->values.at("messages").as_array())
    if (message.at("type") == "tool") texts.push_back(text_of(message.at("content")));
  return texts;
}

}  // namespace agents_integration
