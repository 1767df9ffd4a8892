#include "platform/a2a/application.hpp"

#include <string>
#include <utility>
#include <variant>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/json_writer.hpp"
#include "host/logging.hpp"
#include "platform/a2a/events.hpp"
#include "platform/a2a/json_rpc.hpp"

namespace a2a {

namespace {

host::Logger& application_logger() { return host::get_logger("a2a.server.application"); }

net::ServerResponse rpc_error(const host::Json& id, const JsonRpcError& error) {
  return net::ServerResponse::json(json_rpc_error(id, error));
}

// The reply's text written straight from the task or message: a long answer is not built into
// a JSON value first.
net::ServerResponse send_result_response(const host::Json& id, SendMessageResult result) {
  const Event event = std::visit([](auto&& r) { return Event(std::move(r)); }, std::move(result));
  std::string text;
  host::JsonTextWriter writer(text);
  write_json_rpc_result(writer, id, event);
  return net::ServerResponse::text(std::move(text), 200, "application/json");
}

// Each event's JSON-RPC text is written straight into its SSE chunk, and the chunks go to the
// server as they are: no JSON value is built per event, and no stage sits between this loop and
// the connection's writer but the generator the server pulls from.
host::AsyncGenerator<std::string> rpc_event_stream(host::Json id, host::AsyncGenerator<Event> events) {
  return host::make_generator<std::string>(
      [id = std::move(id), events = std::move(events)](host::Yield<std::string> yield) mutable -> host::Task<> {
        std::optional<JsonRpcError> failure;
        try {
          while (auto event = co_await events.next()) {
            std::string chunk;
            net::begin_sse_data(chunk);
            host::JsonTextWriter writer(chunk);
            write_json_rpc_result(writer, id, *event);
            net::end_sse_data(chunk);
            co_await yield(std::move(chunk));
          }
        } catch (const JsonRpcError& e) {
          failure = e;
        } catch (...) {
          // The handler runs a user's executor and task store, which may throw anything.
          const std::string message = host::current_error_message();
          application_logger().error("Error while streaming a response: {}", message);
          failure = internal_error(message);
        }
        if (failure) {
          net::SseEvent e;
          e.data = host::to_json_text(json_rpc_error(id, *failure));
          co_await yield(net::format_sse_event(e));
        }
      });
}

}  // namespace

struct A2AApplication::State {
  AgentCard card;
  std::shared_ptr<RequestHandler> handler;
  std::string rpc_path;
  std::string card_text;

  host::Task<net::ServerResponse> handle(net::ServerRequest& request);
  host::Task<net::ServerResponse> dispatch(const host::Json& id, std::string_view method, const host::Json& params);
};

host::Task<net::ServerResponse> A2AApplication::State::handle(net::ServerRequest& request) {
  host::Json body;
  try {
    body = host::parse_json(request.body);
  } catch (const host::ValueError& e) {
    co_return rpc_error(nullptr, JsonRpcError(error_code::kJsonParse, std::string("Invalid JSON payload: ") + e.what()));
  }
  // A number beyond a double's range is held as an infinity, which no reply could carry back as
  // JSON: the text is one we cannot read as sent.
  if (host::has_non_finite_number(body))
    co_return rpc_error(nullptr, JsonRpcError(error_code::kJsonParse, "Invalid JSON payload: a number out of range"));
  const host::JsonObject* object = body.if_object();
  host::Json id = nullptr;
  if (const host::Json* v = object ? host::find(*object, "id") : nullptr) {
    // The client matches the answer by its id, so it goes back exactly as sent. An integer past
    // 64 bits reaches us as a float and a fraction would be written in another form: neither can
    // be echoed unchanged, and neither can an object, an array or a boolean be an id at all.
    if (!(v->is_string() || v->is_int64() || v->is_uint64() || v->is_null()))
      co_return rpc_error(nullptr, JsonRpcError(error_code::kInvalidRequest, "Request payload validation error"));
    id = *v;
  }
  const host::Json* version = object ? host::find(*object, "jsonrpc") : nullptr;
  const host::Json* method = object ? host::find(*object, "method") : nullptr;
  if (!object || !version || host::as_string_view(*version) != "2.0" || !method || !method->is_string())
    co_return rpc_error(id, JsonRpcError(error_code::kInvalidRequest, "Request payload validation error"));
  const host::Json* params = host::find(*object, "params");
  host::Json no_params = host::JsonObject{};
  try {
    co_return co_await dispatch(id, method->as_string(), params ? *params : no_params);
  } catch (const JsonRpcError& e) {
    co_return rpc_error(id, e);
  } catch (const host::ValidationError& e) {
    co_return rpc_error(id, invalid_params_error(e.what()));
  } catch (...) {
    const std::string message = host::current_error_message();
    application_logger().error("Error while handling {}: {}", std::string(method->as_string()), message);
    co_return rpc_error(id, internal_error(message));
  }
}

host::Task<net::ServerResponse> A2AApplication::State::dispatch(const host::Json& id, std::string_view method,
                                                                const host::Json& params) {
  if (method == method::kMessageSend) {
    // Arguments of a co_await that may throw are named: g++ 12 destroys such temporaries twice.
    MessageSendParams send_params = MessageSendParams::from_json(params);
    auto result = co_await handler->on_message_send(std::move(send_params));
    co_return send_result_response(id, std::move(result));
  }
  if (method == method::kTasksGet) {
    TaskQueryParams query = TaskQueryParams::from_json(params);
    auto task = co_await handler->on_get_task(std::move(query));
    co_return net::ServerResponse::json(json_rpc_result(id, task.to_json()));
  }
  if (method == method::kTasksCancel) {
    TaskIdParams id_params = TaskIdParams::from_json(params);
    auto task = co_await handler->on_cancel_task(std::move(id_params));
    co_return net::ServerResponse::json(json_rpc_result(id, task.to_json()));
  }
  if (method == method::kMessageStream || method == method::kTasksResubscribe) {
    if (!card.capabilities.streaming.value_or(false))
      throw unsupported_operation_error("Streaming is not supported by the agent");
    auto events = method == method::kMessageStream
                      ? handler->on_message_send_stream(MessageSendParams::from_json(params))
                      : handler->on_resubscribe_to_task(TaskIdParams::from_json(params));
    auto response = net::ServerResponse::sse_text(rpc_event_stream(id, std::move(events)));
    co_return response;
  }
  throw JsonRpcError(error_code::kMethodNotFound, "Method not found");
}

A2AApplication::A2AApplication(AgentCard agent_card, std::shared_ptr<RequestHandler> http_handler, std::string rpc_path)
    : state_(std::make_shared<State>()) {
  if (!http_handler) throw host::ValueError("An A2A application needs a request handler, got a null one");
  state_->card_text = host::to_json_text(agent_card.to_json());
  state_->card = std::move(agent_card);
  state_->handler = std::move(http_handler);
  state_->rpc_path = std::move(rpc_path);
}

const AgentCard& A2AApplication::agent_card() const { return state_->card; }

std::vector<net::Route> A2AApplication::routes() const {
  auto state = state_;
  auto card = [state](net::ServerRequest&) -> host::Task<net::ServerResponse> {
    co_return net::ServerResponse::text(state->card_text, 200, "application/json");
  };
  net::Route rpc{"POST", state->rpc_path, [state](net::ServerRequest& request) { return state->handle(request); }};
  // The handler's runs end while their streams are still open, so that those end with them.
  rpc.on_stop = [state] { return state->handler->on_server_stop(); };
  return {
      std::move(rpc),
      {"GET", std::string(kAgentCardPath), card},
      {"GET", std::string(kAgentCardPathV03), card},
  };
}

}  // namespace a2a
