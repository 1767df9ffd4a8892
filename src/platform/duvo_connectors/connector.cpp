/*
 * Turns the connector's operations into HTTP requests and checks the answers. Each operation
 * builds a path and awaits State::call, which sends the request, retries failures that may pass,
 * and hands back a JSON object with the attempts used or throws DuvoApiError. The two listings
 * then pick their list out of that object. The blocking forms run the same coroutines on the loops
 * kept in State. Copies of a connector share one State, whose base, key and options stay fixed
 * after construction.
 */
#include "platform/duvo_connectors/connector.hpp"

#include <algorithm>

#include "host/blocking_loops.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"

namespace duvo_connectors {

using host::Json;
using host::JsonArray;
using host::JsonObject;

namespace {

bool is_loopback(const net::Url& url) {
  return url.host == "localhost" || url.host == "::1" || url.host.rfind("127.", 0) == 0;
}

std::string normalised_base(std::string_view text) {
  const net::Url url = net::parse_url(text);  // host::ValueError for anything but http(s)
  if (!url.secure() && !is_loopback(url))
    throw host::ValueError("DUVO API base URL must use https (plain http only for loopback hosts)");
  // Request paths begin with a slash, so the base must not end in one: a base ending in /api/ is
  // kept as /api.
  std::string base(text);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// One path segment: percent-encoded, and never a dot segment that would climb the path.
std::string path_segment(std::string_view what, std::string_view value) {
  // Dots are legal in a path and encoding does not disarm them, so dot segments must be refused
  // here. An empty value would leave two slashes with no name between them.
  if (value.empty() || value == "." || value == "..")
    throw host::ValueError("Invalid DUVO " + std::string(what) + " name: '" + std::string(value) + "'");
  return net::percent_encode(value);
}

bool worth_retrying(int status) { return status == 429 || status >= 500; }

// Prefers the body's error member: {"error":"busy"} gives busy, and an error that is not text is
// given as its JSON. A body that does not parse, is no object or has no such member falls back to
// the reason sent with the status, then to the phrase for that status.
std::string error_text_of(const net::Response& response) {
  try {
    const Json body = response.json();
    if (const Json* error = body.is_object() ? body.get_object().if_contains("error") : nullptr)
      return error->is_string() ? std::string(error->get_string()) : host::to_json_text(*error);
  } catch (const host::ValueError&) {
  }
  return response.reason.empty() ? std::string(net::reason_phrase(response.status)) : response.reason;
}

}  // namespace

struct DuvoConnector::State {
  std::string base;
  std::string api_key;
  ConnectorOptions options;
  // Mutable because the connector holds its State as const, while its const methods still run
  // blocking calls on these loops.
  mutable host::BlockingLoops loops;

  net::Headers headers() const {
    return {{"X-Api-Key", api_key}, {"Accept", "application/json"}};
  }

  // One call with its attempts; the answer's JSON object and the attempts it took.
  host::Task<std::pair<JsonObject, int>> call(std::string method, std::string path, std::string body,
                                              int max_attempts) const {
    const int attempts = std::max(1, max_attempts);
    double delay = options.retry_delay;
    // The loop has no end condition: it is left by co_return or a throw. With three attempts and
    // the default delay of 0.25 the pauses are 0.25 and 0.5 seconds, and none follows the last
    // attempt.
    for (int attempt = 1;; ++attempt) {
      // The request is moved into the client below, so each attempt builds a new one from the
      // untouched arguments.
      net::Request request;
      request.method = method;
      request.url = base + path;
      request.headers = headers();
      if (method == "POST") {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = body;
      }
      net::RequestOptions request_options;
      request_options.timeout = options.timeout;
      request_options.connect_timeout = std::min(options.timeout, request_options.connect_timeout);
      request.options = request_options;

      std::string failure;
      int status = 0;
      try {
        net::Response response = co_await net::HttpClient().request(std::move(request));
        status = response.status;
        if (response.ok()) {
          Json parsed;
          try {
            parsed = response.json();
          } catch (const host::ValueError&) {
          }
          // A body that fails to parse and one that holds, say, a list both end here. DuvoApiError
          // matches neither handler below, so it leaves the loop without a retry.
          if (!parsed.is_object())
            throw DuvoApiError("DUVO API answered " + path + " with a body that is not a JSON object", status);
          co_return std::pair<JsonObject, int>(std::move(parsed.get_object()), attempt);
        }
        failure = "DUVO API error " + std::to_string(status) + " on " + path + ": " + error_text_of(response);
        if (!worth_retrying(status) || attempt >= attempts) throw DuvoApiError(failure, status);
      } catch (const host::ConnectionError& error) {
        if (attempt >= attempts) throw DuvoApiError("DUVO API unreachable on " + path + ": " + error.what(), 0);
      } catch (const host::TimeoutError& error) {
        if (attempt >= attempts) throw DuvoApiError("DUVO API timed out on " + path + ": " + error.what(), 0);
      }
      // The pause stands after the handlers because co_await is not allowed inside a catch block.
      co_await host::sleep(delay);
      delay *= 2;
    }
  }
};

DuvoConnector::DuvoConnector(std::string api_base_url, std::string api_key)
    : DuvoConnector(std::move(api_base_url), std::move(api_key), ConnectorOptions{}) {}

DuvoConnector::DuvoConnector(std::string api_base_url, std::string api_key, ConnectorOptions options) {
  if (api_key.empty()) throw host::ValueError("DUVO API key must not be empty");
  auto state = std::make_shared<State>();
  state->base = normalised_base(api_base_url);
  state->api_key = std::move(api_key);
  state->options = options;
  state_ = std::move(state);
}

const std::string& DuvoConnector::api_base_url() const noexcept { return state_->base; }

host::BlockingLoops& DuvoConnector::blocking_loops() const noexcept { return state_->loops; }

host::Task<ExecuteResult> DuvoConnector::aexecute(std::string action, std::string endpoint, int max_attempts,
                                                  JsonObject input) const {
  auto state = state_;  // the call may outlive this object
  // Bad names throw here, before any request is sent.
  std::string path = "/v1/actions/" + path_segment("action", action) + "/" + path_segment("endpoint", endpoint);
  std::string body = host::to_json_text(JsonObject{{"input", std::move(input)}});
  auto [response, attempts] = co_await state->call("POST", std::move(path), std::move(body), max_attempts);
  JsonObject details{{"status", 200}, {"attempts", attempts}};
  co_return ExecuteResult(std::move(response), std::move(details));
}

ExecuteResult DuvoConnector::execute(std::string_view action, std::string_view endpoint, int max_attempts,
                                     const JsonObject& input) const {
  return state_->loops.run(aexecute(std::string(action), std::string(endpoint), max_attempts, input));
}

host::Task<std::vector<std::string>> DuvoConnector::aget_available_modules() const {
  auto state = state_;
  // A listing gets one attempt, so a passing failure such as a 503 reaches the caller at once.
  auto [answer, attempts] = co_await state->call("GET", "/v1/modules", std::string(), 1);
  std::vector<std::string> modules;
  const Json* listed = answer.if_contains("modules");
  if (!listed || !listed->is_array()) throw DuvoApiError("DUVO API module listing has no \"modules\" list", 200);
  // Entries that are not text are skipped, so ["github", 7] gives one name.
  for (const Json& name : listed->get_array())
    if (name.is_string()) modules.emplace_back(name.get_string());
  co_return modules;
}

std::vector<std::string> DuvoConnector::get_available_modules() const {
  return state_->loops.run(aget_available_modules());
}

host::Task<JsonArray> DuvoConnector::alist_tools(std::string app_name) const {
  auto state = state_;
  std::string path = "/v1/modules/" + path_segment("app", app_name) + "/tools";
  auto [answer, attempts] = co_await state->call("GET", std::move(path), std::string(), 1);
  Json* tools = answer.if_contains("tools");
  if (!tools || !tools->is_array()) throw DuvoApiError("DUVO API tool listing has no \"tools\" list", 200);
  co_return std::move(tools->get_array());
}

}  // namespace duvo_connectors
