// The client side of the protocol over HTTP: the agent card at "/.well-known/agent.json" and the
// JSON-RPC methods. A JSON-RPC error answer is raised as JsonRpcError (code, message, data); a
// failing HTTP status as A2AClientHTTPError; a body that is not a protocol answer as
// A2AClientJSONError; transport failures as net raises them (host::ConnectionError,
// host::TimeoutError). Each call opens its own connection.
#pragma once

#include <string>

#include "host/errors.hpp"
#include "host/generator.hpp"
#include "host/task.hpp"
#include "net/http_client.hpp"
#include "platform/a2a/agent_card.hpp"
#include "platform/a2a/json_rpc.hpp"
#include "platform/a2a/request_handler.hpp"

namespace a2a {

class A2AClientHTTPError : public host::Exception {
 public:
  A2AClientHTTPError(int status, std::string message)
      : host::Exception("HTTP Error " + std::to_string(status) + ": " + message), status_(status) {}
  int status() const noexcept { return status_; }
  std::string_view kind() const noexcept override { return "A2AClientHTTPError"; }

 private:
  int status_;
};

class A2AClientJSONError : public host::Exception {
 public:
  explicit A2AClientJSONError(std::string message) : host::Exception("JSON Error: " + message) {}
  std::string_view kind() const noexcept override { return "A2AClientJSONError"; }
};

class A2ACardResolver {
 public:
  explicit A2ACardResolver(std::string base_url, std::string agent_card_path = "/.well-known/agent.json",
                           net::HttpClient http_client = net::HttpClient());
  // The card at base URL (trailing "/" removed) + path.
  host::Task<AgentCard> get_agent_card();

 private:
  std::string url_;
  net::HttpClient http_;
};

class A2AClient {
 public:
  // Talks to the card's `url`.
  A2AClient(net::HttpClient http_client, const AgentCard& agent_card, net::Headers headers = {});
  A2AClient(net::HttpClient http_client, std::string url, net::Headers headers = {});

  // `id` null: a fresh UUID.
  host::Task<SendMessageResult> send_message(MessageSendParams params, host::Json id = nullptr);
  // The server's answers, one per event, as they arrive. Error answers and unreadable items are
  // yielded, not raised; transport and HTTP failures are raised.
  host::AsyncGenerator<SendStreamingMessageResponse> send_message_streaming(SendStreamingMessageRequest request);
  host::Task<Task> get_task(TaskQueryParams params, host::Json id = nullptr);
  host::Task<Task> cancel_task(TaskIdParams params, host::Json id = nullptr);
  host::AsyncGenerator<SendStreamingMessageResponse> resubscribe(TaskIdParams params, host::Json id = nullptr);

  const std::string& url() const { return url_; }

 private:
  host::Task<host::Json> call(std::string_view method, host::JsonObject params, host::Json id);
  host::AsyncGenerator<SendStreamingMessageResponse> stream(host::JsonObject request);

  net::HttpClient http_;
  std::string url_;
  net::Headers headers_;
};

}  // namespace a2a
