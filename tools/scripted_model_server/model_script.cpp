#include "scripted_model_server/model_script.hpp"

#include <fstream>
#include <sstream>

#include "host/errors.hpp"

namespace scripted_model_server {

ScriptedTurn ScriptedTurn::from_json(const host::JsonObject& json) {
  ScriptedTurn turn;
  turn.text = host::get_string(json, "text");
  if (const auto* chunks = host::find(json, "chunks"); chunks && chunks->is_array())
    for (const auto& c : chunks->as_array())
      if (c.is_string()) turn.chunks.emplace_back(c.as_string());
  if (turn.text.empty())
    for (const auto& c : turn.chunks) turn.text += c;
  if (const auto* calls = host::find(json, "tool_calls"); calls && calls->is_array()) turn.tool_calls = calls->as_array();
  if (const auto* usage = host::find(json, "usage"); usage && usage->is_object()) turn.usage = usage->as_object();
  turn.status = static_cast<int>(host::get_int(json, "status", 200));
  turn.error = host::get_string(json, "error");
  turn.finish_reason = host::get_string(json, "finish_reason");
  return turn;
}

std::string ScriptedTurn::finish() const {
  if (!finish_reason.empty()) return finish_reason;
  return tool_calls.empty() ? "stop" : "tool_calls";
}

std::int64_t ScriptedTurn::prompt_tokens() const { return host::get_int(usage, "prompt_tokens"); }
std::int64_t ScriptedTurn::completion_tokens() const { return host::get_int(usage, "completion_tokens"); }

ServerScript ServerScript::parse(std::string_view text) {
  host::Json json = host::parse_json(text);
  ServerScript script;
  const host::JsonArray* turns = json.if_array();
  if (const auto* object = json.if_object()) {
    if (const auto* conversation = host::find(*object, "conversation")) {
      const auto* turns_of = conversation->if_object();
      const host::Json* call = turns_of ? host::find(*turns_of, "call") : nullptr;
      const host::Json* answer = turns_of ? host::find(*turns_of, "answer") : nullptr;
      if (!call || !answer || !call->is_object() || !answer->is_object())
        throw host::ValueError("A conversation script is an object with a \"call\" turn and an \"answer\" turn");
      script.conversation = Conversation{ScriptedTurn::from_json(call->as_object()),
                                         ScriptedTurn::from_json(answer->as_object())};
      return script;
    }
    script.repeat_last = host::get_bool(*object, "repeat_last");
    if (const auto* r = host::find(*object, "responses")) turns = r->if_array();
  }
  if (!turns) throw host::ValueError("A model script is a list of turns or an object with \"responses\"");
  for (const auto& turn : *turns) {
    if (!turn.is_object()) throw host::ValueError("Every turn of a model script is an object");
    script.turns.push_back(ScriptedTurn::from_json(turn.as_object()));
  }
  return script;
}

ServerScript ServerScript::load(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw host::OSError("Cannot read the model script '" + path + "'");
  std::stringstream text;
  text << in.rdbuf();
  return parse(text.str());
}

}  // namespace scripted_model_server
