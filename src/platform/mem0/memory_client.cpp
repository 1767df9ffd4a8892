/*
 * Sends add and search as JSON POSTs to the memory service. Both build a body and go through post,
 * which adds the key, makes a client for that one call and turns the reply into JSON.
 */
#include "platform/mem0/memory_client.hpp"

#include "net/http_client.hpp"
#include "net/url.hpp"

namespace mem0 {

// Static because it is the constructor's default argument, evaluated before any object exists.
net::RequestOptions MemoryClient::default_request_options() {
  net::RequestOptions options;
  options.timeout = 60.0;
  options.connect_timeout = 15.0;
  return options;
}

MemoryClient::MemoryClient(std::string api_key, std::optional<std::string> base_url, net::RequestOptions options)
    : api_key_(std::move(api_key)), base_url_(base_url.value_or(std::string(kDefaultBaseUrl))), options_(options) {
  if (api_key_.empty()) throw host::ValueError("An API key is required.");
  // The key is copied into a header line, which CR or LF would end early. A key read with its
  // trailing newline is therefore refused, not trimmed.
  if (api_key_.find_first_of("\r\n") != std::string::npos) throw host::ValueError("The API key is malformed.");
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  net::parse_url(base_url_ + "/");  // host::ValueError for anything but an absolute http(s) URL
}

// path must begin with a slash, as it is appended to base_url_ directly.
host::Task<host::Json> MemoryClient::post(std::string path, host::Json body) const {
  net::Request request;
  request.method = "POST";
  request.url = base_url_ + path;
  request.headers = {{"Authorization", "Token " + api_key_},
                     {"Content-Type", "application/json"},
                     {"Accept", "application/json"}};
  request.body = host::to_json_text(body);
  request.options = options_;
  net::HttpClient http(options_);
  // Built apart from the co_await: g++ 12 mishandles non-trivial temporaries that live across one.
  auto pending = http.request(std::move(request));
  const net::Response response = co_await std::move(pending);
  // Comes before the body is parsed, so an error reply is raised and never returned as a result.
  response.raise_for_status();
  // Empty text is not valid JSON, so a reply without a body gives a default Json.
  if (response.body.empty()) co_return host::Json();
  co_return response.json();
}

host::Task<host::Json> MemoryClient::add(host::JsonArray messages, std::string user_id) {
  host::JsonObject body;
  body["messages"] = std::move(messages);
  body["user_id"] = std::move(user_id);
  auto pending = post("/v1/memories/", std::move(body));
  co_return co_await std::move(pending);
}

host::Task<host::Json> MemoryClient::search(std::string query, std::string user_id, std::int64_t limit) {
  host::JsonObject body;
  body["query"] = std::move(query);
  body["user_id"] = std::move(user_id);
  // Sent as given, with no range check here.
  body["limit"] = limit;
  auto pending = post("/v1/memories/search/", std::move(body));
  co_return co_await std::move(pending);
}

}  // namespace mem0
