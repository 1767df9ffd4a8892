#include "platform/a2a/client.hpp"

#include "host/codec.hpp"
#include "host/json.hpp"
#include "net/url.hpp"

namespace a2a {

namespace {

host::Json fresh_id(host::Json id) { return id.is_null() ? host::Json(host::uuid4()) : id; }

host::Json parse_body(std::string_view body) {
  try {
    return host::parse_json(body);
  } catch (const host::ValueError& e) {
    throw A2AClientJSONError(e.what());
  }
}

// The result of a JSON-RPC answer, or its error raised.
const host::Json& result_of(const host::Json& answer) {
  const host::JsonObject* object = answer.if_object();
  if (!object) throw A2AClientJSONError("the answer is not a JSON-RPC response");
  if (const host::Json* error = host::find(*object, "error"); error && !error->is_null())
    throw JsonRpcError::from_json(*error);
  const host::Json* result = host::find(*object, "result");
  if (!result) throw A2AClientJSONError("the answer has neither 'result' nor 'error'");
  return *result;
}

SendStreamingMessageResponse read_stream_item(std::string_view data) {
  try {
    return SendStreamingMessageResponse::from_json(host::parse_json(data));
  } catch (const host::ValueError& e) {
    SendStreamingMessageResponse out;
    out.malformed = e.what();
    return out;
  }
}

}  // namespace

A2ACardResolver::A2ACardResolver(std::string base_url, std::string agent_card_path, net::HttpClient http_client)
    : http_(std::move(http_client)) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  if (agent_card_path.empty() || agent_card_path.front() != '/') agent_card_path.insert(0, "/");
  url_ = base_url + agent_card_path;
}

host::Task<AgentCard> A2ACardResolver::get_agent_card() {
  net::Headers headers;
  headers.emplace_back("Accept", "application/json");
  net::Response response = co_await http_.get(url_, std::move(headers));
  if (!response.ok()) throw A2AClientHTTPError(response.status, "Failed to fetch agent card from " + net::redact_url(url_));
  co_return AgentCard::from_json(parse_body(response.body));
}

A2AClient::A2AClient(net::HttpClient http_client, const AgentCard& agent_card, net::Headers headers)
    : A2AClient(std::move(http_client), agent_card.url, std::move(headers)) {}

A2AClient::A2AClient(net::HttpClient http_client, std::string url, net::Headers headers)
    : http_(std::move(http_client)), url_(std::move(url)), headers_(std::move(headers)) {}

host::Task<host::Json> A2AClient::call(std::string_view method, host::JsonObject params, host::Json id) {
  net::Request request;
  request.method = "POST";
  request.url = url_;
  request.headers = headers_;
  net::set_header(request.headers, "Content-Type", "application/json");
  request.body = host::to_json_text(json_rpc_request(fresh_id(std::move(id)), method, std::move(params)));
  net::Response response = co_await http_.request(std::move(request));
  if (!response.ok()) throw A2AClientHTTPError(response.status, response.reason);
  host::Json answer = parse_body(response.body);
  co_return result_of(answer);
}

host::Task<SendMessageResult> A2AClient::send_message(MessageSendParams params, host::Json id) {
  host::JsonObject body = params.to_json();
  host::Json result = co_await call(method::kMessageSend, std::move(body), std::move(id));
  Event event = event_from_json(result);
  if (auto* task = std::get_if<Task>(&event)) co_return std::move(*task);
  if (auto* message = std::get_if<Message>(&event)) co_return std::move(*message);
  throw A2AClientJSONError("message/send answered with neither a task nor a message");
}

// The arguments of each co_await below are named: g++ 12 destroys temporaries of a co_await
// expression twice when the awaited call throws.
host::Task<Task> A2AClient::get_task(TaskQueryParams params, host::Json id) {
  host::JsonObject body = params.to_json();
  host::Json result = co_await call(method::kTasksGet, std::move(body), std::move(id));
  co_return Task::from_json(result);
}

host::Task<Task> A2AClient::cancel_task(TaskIdParams params, host::Json id) {
  host::JsonObject body = params.to_json();
  host::Json result = co_await call(method::kTasksCancel, std::move(body), std::move(id));
  co_return Task::from_json(result);
}

host::AsyncGenerator<SendStreamingMessageResponse> A2AClient::send_message_streaming(SendStreamingMessageRequest request) {
  if (request.id.is_null()) request.id = host::uuid4();
  return stream(request.to_json());
}

host::AsyncGenerator<SendStreamingMessageResponse> A2AClient::resubscribe(TaskIdParams params, host::Json id) {
  return stream(json_rpc_request(fresh_id(std::move(id)), method::kTasksResubscribe, params.to_json()));
}

host::AsyncGenerator<SendStreamingMessageResponse> A2AClient::stream(host::JsonObject rpc) {
  net::Request request;
  request.method = "POST";
  request.url = url_;
  request.headers = headers_;
  net::set_header(request.headers, "Content-Type", "application/json");
  net::set_header(request.headers, "Accept", "text/event-stream");
  request.body = host::to_json_text(rpc);
  return host::make_generator<SendStreamingMessageResponse>(
      [http = http_, request = std::move(request)](host::Yield<SendStreamingMessageResponse> yield) mutable -> host::Task<> {
        net::StreamedResponse response = co_await http.open_stream(std::move(request));
        if (!response.ok()) {
          std::string reason = response.reason();
          throw A2AClientHTTPError(response.status(), reason);
        }
        std::string type = response.header("Content-Type").value_or("");
        if (type.find("text/event-stream") == std::string::npos) {
          // A server that refuses before streaming answers with one plain JSON-RPC response.
          std::string body = co_await response.read_all();
          co_await yield(read_stream_item(body));
          co_return;
        }
        auto events = response.sse_events();
        while (auto event = co_await events.next()) {
          if (event->data.empty()) continue;
          co_await yield(read_stream_item(event->data));
        }
      });
}

}  // namespace a2a
