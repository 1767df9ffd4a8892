#include "scripted_model_server/scripted_model_server.hpp"

#include <fstream>
#include <sstream>

#include "host/errors.hpp"
#include "host/generator.hpp"
#include "net/http_server.hpp"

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

struct ScriptedModelServer::State {
  std::mutex lock;
  ServerScript script;
  std::size_t next = 0;
  std::size_t calls = 0;
  std::vector<host::JsonObject> requests;

  // The turn for `body` and the number of the call it answers.
  std::optional<ScriptedTurn> take(host::JsonObject body, std::size_t& call_number) {
    if (script.conversation) {
      // The script is never changed once serving starts, so only the count needs the lock.
      {
        std::lock_guard guard(lock);
        call_number = ++calls;
      }
      return ends_with_tool_result(body) ? script.conversation->answer : script.conversation->call;
    }
    std::lock_guard guard(lock);
    call_number = calls + 1;
    requests.push_back(std::move(body));
    ++calls;
    if (next < script.turns.size()) return script.turns[next++];
    if (script.repeat_last && !script.turns.empty()) return script.turns.back();
    return std::nullopt;
  }

  static bool ends_with_tool_result(const host::JsonObject& body) {
    const auto* messages = host::find(body, "messages");
    if (!messages || !messages->is_array() || messages->as_array().empty()) return false;
    const auto* last = messages->as_array().back().if_object();
    return last && host::get_string(*last, "role") == "tool";
  }
};

namespace {

host::JsonObject error_body(std::string message, std::string_view type) {
  return {{"error", host::JsonObject{{"message", std::move(message)}, {"type", type}, {"code", nullptr}}}};
}

host::JsonArray tool_calls_json(const ScriptedTurn& turn, std::size_t call_number, bool with_index) {
  host::JsonArray out;
  for (std::size_t i = 0; i < turn.tool_calls.size(); ++i) {
    const auto* call = turn.tool_calls[i].if_object();
    if (!call) continue;
    std::string id = host::get_string(*call, "id");
    if (id.empty()) id = "call_" + std::to_string(call_number) + "_" + std::to_string(i + 1);
    const host::Json* args = host::find(*call, "args");
    host::JsonObject function{{"name", host::get_string(*call, "name")},
                              {"arguments", host::to_json_text(args ? *args : host::JsonObject{})}};
    host::JsonObject c{{"id", id}, {"type", "function"}, {"function", std::move(function)}};
    if (with_index) c["index"] = static_cast<std::int64_t>(i);
    out.push_back(std::move(c));
  }
  return out;
}

host::JsonObject usage_json(const ScriptedTurn& turn) {
  const std::int64_t in = host::get_int(turn.usage, "prompt_tokens");
  const std::int64_t out = host::get_int(turn.usage, "completion_tokens");
  return {{"prompt_tokens", in}, {"completion_tokens", out}, {"total_tokens", in + out}};
}

host::JsonObject chunk(const std::string& model, host::JsonObject delta, host::Json finish_reason) {
  host::JsonObject choice{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}};
  return {{"id", "chatcmpl-scripted"}, {"object", "chat.completion.chunk"}, {"model", model},
          {"choices", host::JsonArray{std::move(choice)}}};
}

net::ServerResponse whole_answer(const std::string& model, const ScriptedTurn& turn, std::size_t call_number) {
  host::JsonObject message{{"role", "assistant"}, {"content", turn.text}};
  const bool calls = !turn.tool_calls.empty();
  if (calls) {
    message["tool_calls"] = tool_calls_json(turn, call_number, false);
    if (turn.text.empty()) message["content"] = nullptr;
  }
  host::JsonObject choice{{"index", 0}, {"message", std::move(message)}, {"finish_reason", turn.finish()}};
  return net::ServerResponse::json(host::JsonObject{{"id", "chatcmpl-scripted"},
                                                    {"object", "chat.completion"},
                                                    {"model", model},
                                                    {"choices", host::JsonArray{std::move(choice)}},
                                                    {"usage", usage_json(turn)}});
}

net::ServerResponse streamed_answer(std::string model, ScriptedTurn turn, std::size_t call_number, bool with_usage) {
  return net::ServerResponse::sse(host::make_generator<net::SseEvent>(
      [model = std::move(model), turn = std::move(turn), call_number, with_usage](host::Yield<net::SseEvent> yield) -> host::Task<> {
        std::vector<host::JsonObject> pieces;
        pieces.push_back(chunk(model, {{"role", "assistant"}, {"content", ""}}, nullptr));
        std::vector<std::string> texts = turn.chunks;
        if (texts.empty() && !turn.text.empty()) texts.push_back(turn.text);
        for (const auto& text : texts) pieces.push_back(chunk(model, {{"content", text}}, nullptr));
        const bool calls = !turn.tool_calls.empty();
        if (calls) pieces.push_back(chunk(model, {{"tool_calls", tool_calls_json(turn, call_number, true)}}, nullptr));
        pieces.push_back(chunk(model, {}, host::Json(turn.finish())));
        if (with_usage)
          pieces.push_back({{"id", "chatcmpl-scripted"}, {"object", "chat.completion.chunk"}, {"model", model},
                            {"choices", host::JsonArray{}}, {"usage", usage_json(turn)}});
        for (auto& piece : pieces) {
          net::SseEvent e;
          e.data = host::to_json_text(piece);
          co_await yield(std::move(e));
        }
        net::SseEvent done;
        done.data = "[DONE]";
        co_await yield(std::move(done));
      }));
}

}  // namespace

ScriptedModelServer::ScriptedModelServer(host::Executor executor, ServerScript script)
    : ScriptedModelServer(std::move(executor), std::move(script), 0) {}

ScriptedModelServer::ScriptedModelServer(host::Executor executor, ServerScript script, unsigned io_threads)
    : state_(std::make_shared<State>()),
      server_(std::make_unique<net::HttpServer>(std::move(executor), net::ServerOptions{.io_threads = io_threads})) {
  state_->script = std::move(script);
  net::Handler handler = [state = state_](net::ServerRequest& request) -> host::Task<net::ServerResponse> {
    host::JsonObject body;
    try {
      body = host::parse_json_object(request.body);
    } catch (const host::ValueError& e) {
      co_return net::ServerResponse::json(error_body(e.what(), "invalid_request_error"), 400);
    }
    const std::string model = host::get_string(body, "model", "scripted-model");
    const bool stream = host::get_bool(body, "stream");
    bool with_usage = false;
    if (const auto* options = host::find(body, "stream_options"); options && options->is_object())
      with_usage = host::get_bool(options->as_object(), "include_usage");
    std::size_t call_number = 0;
    std::optional<ScriptedTurn> turn = state->take(std::move(body), call_number);
    if (!turn) co_return net::ServerResponse::json(error_body("The model script has no more turns", "server_error"), 500);
    if (turn->status != 200)
      co_return net::ServerResponse::json(
          error_body(turn->error.empty() ? "Scripted failure" : turn->error, "scripted_error"), turn->status);
    if (stream) co_return streamed_answer(model, std::move(*turn), call_number, with_usage);
    co_return whole_answer(model, *turn, call_number);
  };
  server_->add_route({"POST", "/v1/chat/completions", handler});
  server_->add_route({"POST", "/chat/completions", handler});
  server_->add_route({"GET", "/v1/models", [](net::ServerRequest&) -> host::Task<net::ServerResponse> {
                        host::JsonObject model{{"id", "scripted-model"}, {"object", "model"}, {"owned_by", "scripted"}};
                        co_return net::ServerResponse::json(
                            host::JsonObject{{"object", "list"}, {"data", host::JsonArray{std::move(model)}}});
                      }});
}

ScriptedModelServer::~ScriptedModelServer() = default;

void ScriptedModelServer::listen(std::string host, std::uint16_t port) { server_->listen(std::move(host), port); }
std::uint16_t ScriptedModelServer::port() const { return server_->port(); }
std::string ScriptedModelServer::base_url() const { return server_->base_url() + "/v1"; }
host::Task<void> ScriptedModelServer::stop() { co_await server_->stop(); }

std::vector<host::JsonObject> ScriptedModelServer::requests() const {
  std::lock_guard guard(state_->lock);
  return state_->requests;
}

}  // namespace scripted_model_server
