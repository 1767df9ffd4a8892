#include "tavren_agents/utils/langgraph/converter.hpp"

#include <string>

#include "host/errors.hpp"
#include "host/pyformat.hpp"

namespace tavren_agents::utils::langgraph {

namespace lc = langchain_core;
namespace ti = tavren_inference;

namespace {

const host::Json& required(const host::JsonObject& record, std::string_view key) {
  const host::Json* value = record.if_contains(key);
  if (!value) throw host::KeyError(std::string(key));
  return *value;
}

lc::AIMessage final_answer(std::string text) {
  lc::AIMessage message{host::Json(std::move(text))};
  message.response_metadata.emplace("finish_reason", "stop");
  return message;
}

}  // namespace

host::JsonObject convert_tavren_tool_call_to_langchain_tool_call(const ti::ToolCall& tavren_tool_call) {
  return lc::make_tool_call(tavren_tool_call.name, tavren_tool_call.args, host::Json(tavren_tool_call.id));
}

ti::ToolCall convert_langchain_tool_call_to_tavren_tool_call(const host::JsonObject& lc_tool_call) {
  const host::Json& id = required(lc_tool_call, "id");
  const host::Json& name = required(lc_tool_call, "name");
  const host::Json& args = required(lc_tool_call, "args");
  if (!name.is_string()) throw host::TypeError("Tool call 'name' must be a string");
  if (!args.is_object()) throw host::TypeError("Tool call 'args' must be a map");
  ti::ToolCall call;
  call.id = id.is_null() ? std::string() : host::py_str(id);
  call.name = std::string(name.get_string());
  call.args = args.get_object();
  return call;
}

lc::AIMessage convert_lm_output_to_langchain_message(const ti::LMOutput& response) {
  std::vector<host::JsonObject> tool_calls;
  tool_calls.reserve(response.tool_calls.size());
  for (const ti::ToolCall& call : response.tool_calls)
    tool_calls.push_back(convert_tavren_tool_call_to_langchain_tool_call(call));

  std::optional<host::JsonObject> usage;
  if (response.token_usage)
    usage = lc::make_usage_metadata(response.token_usage->input_tokens, response.token_usage->output_tokens);

  host::JsonObject response_metadata;
  if (tool_calls.empty()) response_metadata.emplace("finish_reason", "stop");
  return lc::AIMessage(host::Json(response.response), std::move(tool_calls), std::move(usage),
                       std::move(response_metadata));
}

lc::AIMessage convert_lm_output_to_langchain_message(const host::Json& response) {
  return final_answer(host::py_str(response));
}

lc::AIMessage convert_lm_output_to_langchain_message(std::string_view response) {
  return final_answer(std::string(response));
}

std::vector<ti::Message> convert_langchain_messages_to_tavren_messages(const std::vector<lc::MessagePtr>& messages,
                                                                      std::string_view instruction) {
  std::vector<ti::Message> out;
  out.reserve(messages.size() + 1);
  if (!instruction.empty()) out.push_back(ti::Message::system(host::Json(instruction)));

  for (const lc::MessagePtr& message : messages) {
    if (!message) continue;
    if (const auto* system = lc::message_as<lc::SystemMessage>(message)) {
      const auto* text = system->content.if_string();
      if (instruction.empty() || !text || *text != instruction) out.push_back(ti::Message::system(system->content));
    } else if (const auto* human = lc::message_as<lc::HumanMessage>(message)) {
      out.push_back(ti::Message::user(human->content));
    } else if (const auto* ai = lc::message_as<lc::AIMessage>(message)) {
      if (ai->tool_calls.empty()) {
        out.push_back(ti::Message::assistant(ai->content));
      } else {
        std::vector<ti::ToolCall> calls;
        calls.reserve(ai->tool_calls.size());
        for (const host::JsonObject& record : ai->tool_calls)
          calls.push_back(convert_langchain_tool_call_to_tavren_tool_call(record));
        out.push_back(ti::Message::assistant(std::move(calls)));
      }
    } else if (const auto* tool = lc::message_as<lc::ToolMessage>(message)) {
      std::vector<ti::ToolResult> results;
      results.push_back(ti::ToolResult{tool->tool_call_id, tool->content});
      out.push_back(ti::Message::user(std::move(results)));
    }
  }
  return out;
}

}  // namespace tavren_agents::utils::langgraph
