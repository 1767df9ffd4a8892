#include "scripted_model_server/scripted_model_server.hpp"

#include <mutex>
#include <optional>

#include "host/errors.hpp"
#include "net/http_server.hpp"
#include "scripted_model_server/anthropic_messages_format.hpp"
#include "scripted_model_server/chat_completions_format.hpp"
#include "scripted_model_server/generate_content_format.hpp"

namespace scripted_model_server {

struct ScriptedModelServer::State {
  // The turn a request gets, or the failure the script answers it with instead.
  struct Taken {
    std::optional<ScriptedTurn> turn;
    std::size_t call_number = 0;
    int status = 200;
    std::string message;
    host::Json retry_after;
    bool script_ended = false;
  };

  std::mutex lock;
  ServerScript script;
  std::size_t next = 0;
  std::size_t calls = 0;
  std::vector<host::JsonObject> requests;

  Taken take(host::JsonObject body, bool after_tool_result) {
    Taken taken;
    const ScriptedTurn* turn = nullptr;
    if (script.conversation) {
      // The script is never changed once serving starts, so only the count needs the lock.
      {
        std::lock_guard guard(lock);
        taken.call_number = ++calls;
      }
      turn = after_tool_result ? &script.conversation->answer : &script.conversation->call;
    } else {
      std::lock_guard guard(lock);
      requests.push_back(std::move(body));
      taken.call_number = ++calls;
      if (next < script.turns.size()) turn = &script.turns[next++];
      else if (script.repeat_last && !script.turns.empty()) turn = &script.turns.back();
    }
    if (!turn) {
      taken.status = 500;
      taken.message = "The model script has no more turns";
      taken.script_ended = true;
    } else if (turn->status != 200) {
      taken.status = turn->status;
      taken.message = turn->error.empty() ? "Scripted failure" : turn->error;
      taken.retry_after = turn->retry_after;
    } else {
      taken.turn = *turn;
    }
    return taken;
  }

  static net::Handler chat_completions_handler(std::shared_ptr<State> state);
  static net::Handler generate_content_handler(std::shared_ptr<State> state);
  static net::Handler messages_handler(std::shared_ptr<State> state);
};

net::Handler ScriptedModelServer::State::chat_completions_handler(std::shared_ptr<State> state) {
  return [state = std::move(state)](net::ServerRequest& request) -> host::Task<net::ServerResponse> {
    host::JsonObject body;
    try {
      body = host::parse_json_object(request.body);
    } catch (const host::ValueError& e) {
      co_return chat_completions::error(400, e.what(), "invalid_request_error");
    }
    const std::string model = host::get_string(body, "model", "scripted-model");
    const bool stream = host::get_bool(body, "stream");
    bool with_usage = false;
    if (const auto* options = host::find(body, "stream_options"); options && options->is_object())
      with_usage = host::get_bool(options->as_object(), "include_usage");
    // A refused request is not answered from the script: it takes no turn.
    if (state->script.strict)
      if (auto fault = chat_completions::history_fault(body)) co_return chat_completions::refusal(std::move(*fault));
    const bool after_tool_result = chat_completions::ends_with_tool_result(body);
    Taken taken = state->take(std::move(body), after_tool_result);
    if (!taken.turn) {
      net::ServerResponse failure = chat_completions::error(taken.status, std::move(taken.message),
                                                            taken.script_ended ? "server_error" : "scripted_error");
      if (!taken.retry_after.is_null())
        failure.headers.emplace_back("Retry-After", taken.retry_after.is_string()
                                                        ? std::string(taken.retry_after.as_string())
                                                        : host::to_json_text(taken.retry_after));
      co_return failure;
    }
    if (stream) co_return chat_completions::streamed_answer(model, *taken.turn, taken.call_number, with_usage);
    co_return chat_completions::whole_answer(model, *taken.turn, taken.call_number);
  };
}

// "/v1beta/models/{call}", the call being "<model>:generateContent" or "<model>:streamGenerateContent".
net::Handler ScriptedModelServer::State::generate_content_handler(std::shared_ptr<State> state) {
  return [state = std::move(state)](net::ServerRequest& request) -> host::Task<net::ServerResponse> {
    const std::string& call = request.path_params.at("call");
    const auto colon = call.rfind(':');
    const std::string method = colon == std::string::npos ? std::string() : call.substr(colon + 1);
    if (colon == 0 || (method != "generateContent" && method != "streamGenerateContent"))
      co_return generate_content::error(404, "Unknown method '" + call + "': the scripted server answers "
                                             "<model>:generateContent and <model>:streamGenerateContent");
    const std::string model = call.substr(0, colon);
    host::JsonObject body;
    try {
      body = host::parse_json_object(request.body);
    } catch (const host::ValueError& e) {
      co_return generate_content::error(400, e.what());
    }
    if (const auto* contents = host::find(body, "contents"); !contents || !contents->is_array())
      co_return generate_content::error(400, "The request has no \"contents\" list");
    if (state->script.strict)
      if (auto fault = generate_content::history_fault(model, body))
        co_return generate_content::error(400, std::move(fault->message));
    const bool after_function_response = generate_content::ends_with_function_response(body);
    Taken taken = state->take(std::move(body), after_function_response);
    if (!taken.turn) co_return generate_content::error(taken.status, std::move(taken.message), taken.retry_after);
    if (method == "streamGenerateContent") {
      auto alt = request.query.find("alt");
      co_return generate_content::streamed_answer(model, *taken.turn, alt != request.query.end() && alt->second == "sse");
    }
    co_return generate_content::whole_answer(model, *taken.turn);
  };
}

net::Handler ScriptedModelServer::State::messages_handler(std::shared_ptr<State> state) {
  return [state = std::move(state)](net::ServerRequest& request) -> host::Task<net::ServerResponse> {
    host::JsonObject body;
    try {
      body = host::parse_json_object(request.body);
    } catch (const host::ValueError& e) {
      co_return anthropic_messages::error(400, e.what());
    }
    if (auto fault = anthropic_messages::request_fault(body, state->script.strict))
      co_return anthropic_messages::error(400, std::move(fault->message));
    const std::string model = host::get_string(body, "model", "scripted-model");
    const bool stream = host::get_bool(body, "stream");
    const bool after_tool_result = anthropic_messages::ends_with_tool_result(body);
    Taken taken = state->take(std::move(body), after_tool_result);
    if (!taken.turn) co_return anthropic_messages::error(taken.status, std::move(taken.message), taken.retry_after);
    if (stream) co_return anthropic_messages::streamed_answer(model, *taken.turn, taken.call_number);
    co_return anthropic_messages::whole_answer(model, *taken.turn, taken.call_number);
  };
}

ScriptedModelServer::ScriptedModelServer(host::Executor executor, ServerScript script)
    : ScriptedModelServer(std::move(executor), std::move(script), 0) {}

ScriptedModelServer::ScriptedModelServer(host::Executor executor, ServerScript script, unsigned io_threads)
    : state_(std::make_shared<State>()),
      server_(std::make_unique<net::HttpServer>(std::move(executor), net::ServerOptions{.io_threads = io_threads})) {
  state_->script = std::move(script);
  net::Handler chat = State::chat_completions_handler(state_);
  server_->add_route({"POST", "/v1/chat/completions", chat});
  server_->add_route({"POST", "/chat/completions", chat});
  server_->add_route({"GET", "/v1/models", [](net::ServerRequest&) -> host::Task<net::ServerResponse> {
                        host::JsonObject model{{"id", "scripted-model"}, {"object", "model"}, {"owned_by", "scripted"}};
                        co_return net::ServerResponse::json(
                            host::JsonObject{{"object", "list"}, {"data", host::JsonArray{std::move(model)}}});
                      }});
  server_->add_route({"POST", "/v1beta/models/{call}", State::generate_content_handler(state_)});
  server_->add_route({"POST", "/v1/messages", State::messages_handler(state_)});
}

ScriptedModelServer::~ScriptedModelServer() = default;

void ScriptedModelServer::listen(std::string host, std::uint16_t port) { server_->listen(std::move(host), port); }
std::uint16_t ScriptedModelServer::port() const { return server_->port(); }
std::string ScriptedModelServer::base_url() const { return server_->base_url() + "/v1"; }
std::string ScriptedModelServer::google_base_url() const { return server_->base_url(); }
std::string ScriptedModelServer::anthropic_base_url() const { return server_->base_url(); }
host::Task<void> ScriptedModelServer::stop() { co_await server_->stop(); }

std::vector<host::JsonObject> ScriptedModelServer::requests() const {
  std::lock_guard guard(state_->lock);
  return state_->requests;
}

}  // namespace scripted_model_server
