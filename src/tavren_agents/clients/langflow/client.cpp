/*
 * Runs flows on a Langflow server over HTTP, whole or streamed, lists its flows, probes its health
 * and keeps a map from threads to session ids. The constructor resolves address, key and HTTP
 * settings, and each network operation builds its request and its own net::HttpClient from them.
 * Both kinds of run resolve the flow id first and then share run_request, which joins URL, headers
 * and payload. Streamed values reach the reader undigested, and the reader passes them to
 * parse_stream_event. The runs do not consult the session map: a caller takes an id from
 * get_or_create_session and hands it in. Request failures are logged and rethrown, while
 * parse_stream_event and health_check turn failures into an empty result or false.
 */
#include "tavren_agents/clients/langflow/client.hpp"

#include <cstdlib>
#include <exception>
#include <utility>

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "host/unicode.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::clients::langflow {

namespace {

// The maker's hosted server, used when neither the caller nor LANGFLOW_BASE_URL names one.
constexpr std::string_view HOSTED_LANGFLOW_BASE_URL = "https://langflow.tavren.ai";

host::Logger& client_logger() {
  // The logger is looked up on the first call and the reference kept, so nothing depends on the
  // order in which static objects of different source files are set up.
  static host::Logger& instance =
      utils::LoggerManager::instance().get_logger("tavren_agents.clients.langflow.client");
  return instance;
}

// Treats unset and empty alike, which is what makes an empty flow id, key, address, session,
// thread or project fall back or be left out. A string of blanks still counts as given.
bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

// What the transport and the status check raise: these are the client's "HTTP errors".
bool is_http_error(const std::exception& error) {
  // The casts work on pointers, so a type that does not match gives null instead of throwing. The
  // result only picks the wording of a log line while a stream is read; the exception is rethrown
  // either way.
  return dynamic_cast<const net::HttpStatusError*>(&error) != nullptr ||
         dynamic_cast<const host::ConnectionError*>(&error) != nullptr ||
         dynamic_cast<const host::TimeoutError*>(&error) != nullptr ||
         dynamic_cast<const net::TooManyRedirects*>(&error) != nullptr;
}

// The names the logs give the kinds of a decoded value.
std::string_view kind_name(const host::Json& value) {
  switch (value.kind()) {
    case boost::json::kind::object: return "dict";
    case boost::json::kind::array: return "list";
    case boost::json::kind::string: return "str";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::double_: return "float";
    case boost::json::kind::null: return "NoneType";
    // Covers both integer kinds of Boost.JSON, signed and unsigned.
    default: return "int";
  }
}

// The listing query carries its flags as words; std::to_string on a bool would give "1" or "0".
std::string_view bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

const std::string& DEFAULT_LANGFLOW_BASE_URL() {
  // The lambda runs once even when several threads make the first call together, because C++
  // guards the setup of a local static. The text is copied into a string, so the pointer from
  // getenv is not kept beyond this call.
  static const std::string value = [] {
    const char* configured = std::getenv("LANGFLOW_BASE_URL");
    return configured ? std::string(configured) : std::string(HOSTED_LANGFLOW_BASE_URL);
  }();
  return value;
}

// Each operation calls this anew, so a change to the public client_kwargs counts from the next
// operation on; for a stream, that is its first read.
net::RequestOptions LangflowClientKwargs::to_request_options() const {
  net::RequestOptions options;
  options.timeout = timeout;
  options.connect_timeout = timeout;
  options.timeout_per_phase = true;
  options.trust_env = trust_env;
  options.follow_redirects = follow_redirects;
  options.pooled = false;
  return options;
}

// ---- construction and settings

LangflowApiClient::LangflowApiClient() : LangflowApiClient(LangflowApiClientOptions{}) {}

// The members are set up in the order the class declares them, and a missing key throws from the
// last of these initialisers. The body then never runs, so no client exists and no "Initialized"
// line is logged.
LangflowApiClient::LangflowApiClient(LangflowApiClientOptions options)
    : flow_id(std::move(options.flow_id)),
      base_url(_resolve_base_url(options.base_url)),
      api_key(_resolve_api_key(options.api_key)) {
  const agent::HttpxClientOptions http = options.httpx_client_options.value_or(agent::HttpxClientOptions{});
  client_kwargs.timeout = http.timeout;
  client_kwargs.trust_env = http.trust_env;
  client_kwargs.follow_redirects = http.follow_redirects;
  client_logger().info("Initialized Langflow API client for flow {} at {}", flow_id ? *flow_id : std::string("None"),
                base_url);
}

std::string LangflowApiClient::_resolve_base_url(const std::optional<std::string>& base_url) {
  // Trailing slashes are dropped because every path appended later starts with one: an address
  // ending in "7860//" becomes one ending in "7860", and the run URL continues with a single
  // "/api".
  std::string resolved = given(base_url) ? *base_url : DEFAULT_LANGFLOW_BASE_URL();
  while (!resolved.empty() && resolved.back() == '/') resolved.pop_back();
  return resolved;
}

std::string LangflowApiClient::_resolve_api_key(const std::optional<std::string>& api_key) {
  if (given(api_key)) return *api_key;
  const char* from_env = std::getenv("LANGFLOW_API_KEY");
  // A variable that is set but empty counts as missing here, unlike LANGFLOW_BASE_URL. The pointer
  // is tested first, since getenv returns null for an unset name.
  if (from_env && *from_env) return from_env;
  throw host::ValueError("LANGFLOW_API_KEY not found. Please provide via config or environment variable.");
}

std::string LangflowApiClient::_ensure_flow_id(const std::optional<std::string>& flow_id) const {
  if (given(flow_id)) return *flow_id;
  // The parameter hides the field of the same name, hence "this->". With a client flow of "a",
  // both an unset and an empty argument give "a"; "b" gives "b".
  if (given(this->flow_id)) return *this->flow_id;
  throw host::ValueError("Flow ID is required");
}

// ---- request builders

std::string LangflowApiClient::_build_url(const std::optional<std::string>& flow_id, bool stream) const {
  // The id is one path segment whatever it holds: "/", "?", "#" and the like are encoded, and a
  // bare "." or ".." is written with encoded dots, which no client or proxy folds away.
  std::string segment = net::percent_encode(_ensure_flow_id(flow_id));
  // This must follow the encoding: done before it, the "%" of "%2E" would itself be encoded. Only
  // a segment that is entirely "." or ".." is changed, so "v1.2" keeps its dot. A streamed run of
  // ".." ends in "/run/%2E%2E?stream=true".
  if (segment == "." || segment == "..") segment = segment == "." ? "%2E" : "%2E%2E";
  std::string url = base_url + "/api/v1/run/" + segment;
  if (stream) url += "?stream=true";
  return url;
}

// Shared by the runs and the flow listing; the health check sends the key alone.
net::Headers LangflowApiClient::_build_headers() const {
  return {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"x-api-key", api_key}};
}

host::JsonObject LangflowApiClient::_build_payload(const std::string& input_value,
                                                   const std::optional<std::string>& session_id) {
  host::JsonObject payload;
  payload["output_type"] = "chat";
  payload["input_type"] = "chat";
  payload["input_value"] = input_value;
  // An empty session id is left out of the body instead of being sent as an empty string.
  if (given(session_id)) payload["session_id"] = *session_id;
  return payload;
}

// ---- sessions

std::string LangflowApiClient::get_or_create_session(const std::optional<std::string>& thread_id) {
  if (given(thread_id)) {
    // Uses find because operator[] would store an empty session id for a thread not seen before,
    // and the next call would return it.
    if (auto found = sessions.find(*thread_id); found != sessions.end()) return found->second;
  }
  std::string session_id = host::uuid4();
  // Without a thread id nothing is stored, so each such call gives a different id, and the caller
  // must keep it to continue the conversation.
  if (given(thread_id)) {
    sessions[*thread_id] = session_id;
    client_logger().debug("Created new session {} for thread {}", session_id, *thread_id);
  } else {
    client_logger().debug("Created new session {}", session_id);
  }
  return session_id;
}

void LangflowApiClient::clear_session(const std::string& thread_id) {
  // erase returns how many entries it removed, so an unknown thread is a quiet no-op. Only this
  // map changes, nothing is sent to the server, and the thread's next lookup creates a new id.
  if (sessions.erase(thread_id) > 0) client_logger().debug("Cleared session for thread {}", thread_id);
}

void LangflowApiClient::clear_all_sessions() {
  sessions.clear();
  client_logger().debug("Cleared all sessions");
}

// ---- runs

net::Request LangflowApiClient::run_request(const std::string& resolved_flow, const std::string& input_value,
                                            const std::optional<std::string>& session_id, bool stream) const {
  net::Request request;
  request.method = "POST";
  // _build_url resolves the id once more, which leaves it unchanged because the callers pass one
  // that is already non-empty. They resolve it first so that they can log it.
  request.url = _build_url(resolved_flow, stream);
  request.headers = _build_headers();
  request.body = host::to_json_text(_build_payload(input_value, session_id));
  return request;
}

host::Task<host::Json> LangflowApiClient::call_flow(std::string input_value) {
  co_return co_await call_flow(std::move(input_value), std::nullopt, std::nullopt);
}

host::Task<host::Json> LangflowApiClient::call_flow(std::string input_value, std::optional<std::string> session_id) {
  co_return co_await call_flow(std::move(input_value), std::move(session_id), std::nullopt);
}

host::Task<host::Json> LangflowApiClient::call_flow(std::string input_value, std::optional<std::string> session_id,
                                                    std::optional<std::string> flow_id) {
  // Stands before the try, so a missing flow id raises its own ValueError and is not logged as an
  // HTTP error.
  const std::string resolved_flow = _ensure_flow_id(flow_id);
  net::Request request = run_request(resolved_flow, input_value, session_id, false);
  client_logger().debug("Calling flow {} with non-streaming mode", resolved_flow);

  net::HttpClient http(client_kwargs.to_request_options());
  // Declared outside the try so that sending and decoding have separate handlers. A 404 leaves the
  // first block as the status error it is; a 200 whose body is "<html>" fails in the second and
  // becomes a ValueError.
  net::Response response;
  try {
    response = co_await http.request(std::move(request));
    response.raise_for_status();
  } catch (const std::exception& e) {
    // Whatever the HTTP client raises while the request goes out is an HTTP error, an address or
    // header it refuses to send included (its ValueError): no answer came, so none failed to parse.
    client_logger().error("HTTP error during flow execution: {}", e.what());
    // A bare throw keeps the exception's real type, so callers can still catch
    // net::HttpStatusError; "throw e" would cut it down to std::exception.
    throw;
  }
  try {
    co_return response.json();
  } catch (const std::exception& e) {
    client_logger().error("Error parsing flow response: {}", e.what());
    throw host::ValueError(std::string("Failed to parse flow response: ") + e.what(), std::current_exception());
  }
}

host::AsyncGenerator<host::Json> LangflowApiClient::stream_flow(std::string input_value) {
  return stream_flow(std::move(input_value), std::nullopt, std::nullopt);
}

host::AsyncGenerator<host::Json> LangflowApiClient::stream_flow(std::string input_value,
                                                                std::optional<std::string> session_id) {
  return stream_flow(std::move(input_value), std::move(session_id), std::nullopt);
}

host::AsyncGenerator<host::Json> LangflowApiClient::stream_flow(std::string input_value,
                                                                std::optional<std::string> session_id,
                                                                std::optional<std::string> flow_id) {
  // The arguments are moved into the lambda because its body runs only when the reader pulls,
  // after this function has returned. The client itself is captured as a plain pointer, and its
  // settings are read at that first pull.
  return host::make_generator<host::Json>(
      [this, input_value = std::move(input_value), session_id = std::move(session_id),
       flow_id = std::move(flow_id)](host::Yield<host::Json> yield) -> host::Task<> {
        // Built at the first read, so that a missing flow id surfaces there.
        const std::string resolved_flow = _ensure_flow_id(flow_id);
        net::Request request = run_request(resolved_flow, input_value, session_id, true);
        client_logger().debug("Calling flow {} with streaming mode", resolved_flow);

        net::HttpClient http(client_kwargs.to_request_options());
        // Optionals let both be filled inside the try and used after it. Locals are destroyed in
        // reverse order, so the line reader goes before the response it reads from, and the
        // response before its client.
        std::optional<net::StreamedResponse> response;
        std::optional<host::AsyncGenerator<std::string>> lines;
        try {
          response.emplace(co_await http.open_stream(std::move(request)));
          // Checked before any line is read, so the body of an error answer is never yielded as
          // values.
          if (!response->ok()) co_await response->raise_for_status();
          lines.emplace(response->lines());
        } catch (const std::exception& e) {
          // As for a whole run: every failure of sending the request counts as an HTTP error.
          client_logger().error("HTTP error during streaming: {}", e.what());
          throw;
        }
        while (true) {
          std::optional<std::string> line;
          // The try covers the read alone. An exception that comes out of the yield below is
          // therefore not logged as a streaming error.
          try {
            line = co_await lines->next();
          } catch (const std::exception& e) {
            if (is_http_error(e)) {
              client_logger().error("HTTP error during streaming: {}", e.what());
            } else {
              client_logger().error("Error during streaming: {}", e.what());
            }
            throw;
          }
          // No value means the answer has ended, whereas an empty string is just a blank line and
          // is skipped below.
          if (!line) break;
          if (host::strip(*line).empty()) continue;
          host::Json value;
          try {
            // Only a ValueError skips the line; any other exception ends the stream. The lines
            // {"a":1}, a blank, oops and [2] yield two values and one warning.
            value = host::parse_json(*line);
          } catch (const host::ValueError&) {
            client_logger().warning("Skipping non-JSON line: {}", *line);
            continue;
          }
          co_await yield(std::move(value));
        }
      });
}

std::optional<host::JsonObject> LangflowApiClient::parse_stream_event(const host::Json& event_data) const {
  try {
    // The errors thrown in this block never leave the method: the handler at its end logs them and
    // returns nothing, so one malformed event does not stop a reader's loop.
    if (!event_data.is_object())
      throw host::AttributeError("'" + std::string(kind_name(event_data)) + "' object has no attribute 'get'");
    const host::JsonObject& incoming = event_data.get_object();
    const host::Json* event_field = incoming.if_contains("event");
    // A missing "event" is treated as null and ends in the last branch with a null "event_type".
    // Comparing as JSON lets an event that is a number or a list land there too.
    const host::Json event = event_field ? *event_field : host::Json(nullptr);
    host::JsonObject parsed;
    if (event == host::Json(LangflowEventType::ADD_MESSAGE)) {
      static const host::JsonObject no_data;
      const host::Json* data_field = incoming.if_contains("data");
      // A missing "data" and a "data" of the wrong kind differ: without the key the result has
      // sender "Unknown" and empty content, while "data": null throws here and gives no result.
      if (data_field && !data_field->is_object())
        throw host::AttributeError("'" + std::string(kind_name(*data_field)) + "' object has no attribute 'get'");
      const host::JsonObject& data = data_field ? data_field->get_object() : no_data;
      const host::Json* sender = data.if_contains("sender");
      const host::Json* text = data.if_contains("text");
      parsed["type"] = LangflowEventType::ADD_MESSAGE;
      // The default applies only when the key is absent; a sender that is null or a number is
      // copied as it stands.
      parsed["sender"] = sender ? *sender : host::Json("Unknown");
      parsed["content"] = text ? *text : host::Json("");
      parsed["raw"] = event_data;
    } else if (event == host::Json(LangflowEventType::END)) {
      parsed["type"] = LangflowEventType::END;
      parsed["content"] = "Stream completed";
      parsed["final"] = true;
      parsed["raw"] = event_data;
    } else {
      parsed["type"] = LangflowEventType::UNKNOWN;
      parsed["event_type"] = event;
      parsed["content"] = host::py_str(event_data);
      parsed["raw"] = event_data;
    }
    return parsed;
  } catch (const std::exception& e) {
    client_logger().warning("Error parsing stream event: {}", e.what());
    return std::nullopt;
  }
}

// ---- flow listing

void LangflowApiClient::_validate_pagination_params(std::int64_t page, std::int64_t size) {
  // Page is checked first, so page 0 with size 0 reports the page. A size of 1000 passes silently,
  // and 1001 is logged but not reduced.
  if (page < 1) throw host::ValueError("page must be >= 1");
  if (size < 1) throw host::ValueError("size must be >= 1");
  if (size > MAX_PAGE_SIZE) client_logger().warning("Large page size requested: {}", size);
}

host::Task<host::JsonArray> LangflowApiClient::get_flows() {
  GetFlowsOptions options;
  co_return co_await get_flows(std::move(options));
}

host::Task<host::JsonArray> LangflowApiClient::get_flows(GetFlowsOptions options) {
  // Runs before the try, so a bad page or size reaches the caller with its own message, not
  // wrapped as a request error.
  _validate_pagination_params(options.page, options.size);
  net::QueryParams query = {
      {"remove_example_flows", std::string(bool_text(options.remove_example_flows))},
      {"components_only", std::string(bool_text(options.components_only))},
      {"get_all", std::string(bool_text(options.get_all))},
      {"header_flows", std::string(bool_text(options.header_flows))},
      {"page", std::to_string(options.page)},
      {"size", std::to_string(options.size)},
  };
  if (given(options.project_id)) query.emplace_back("project_id", *options.project_id);
  net::Request request;
  request.method = "GET";
  request.url = net::add_query(base_url + "/api/v1/flows/", query);
  request.headers = _build_headers();

  net::HttpClient http(client_kwargs.to_request_options());
  // Tells the outer handler which side of the exchange failed. It turns true only after the status
  // check, so a 500 still counts as a request failure and is rethrown unchanged, while later
  // errors are wrapped.
  bool answered = false;
  try {
    net::Response response = co_await http.request(std::move(request));
    response.raise_for_status();
    answered = true;
    host::Json decoded;
    try {
      // The ValueError thrown here is caught just below, so bad encoding and bad JSON are reported
      // the same way.
      if (!host::is_valid_utf8(response.body)) throw host::ValueError("response body is not valid UTF-8");
      decoded = host::parse_json(response.body);
    } catch (const host::ValueError& e) {
      client_logger().error("Failed to parse JSON response: {}", e.what());
      // The excerpt is repaired before logging because the body may be the very one that failed
      // the UTF-8 check.
      client_logger().warning("Response body: {}...", host::to_valid_utf8(host::utf8_prefix(response.body, 500)));
      // The outer handler catches this again and wraps it once more, so the caller sees
      // "Unexpected error during flows request: Failed to parse flows response: ..." and the
      // parser's message.
      throw host::ValueError(std::string("Failed to parse flows response: ") + e.what(), std::current_exception());
    }
    if (decoded.is_array()) co_return std::move(decoded.get_array());
    if (decoded.is_object()) {
      // A "flows" entry that is no list is no listing either: it is reported like any other shape.
      if (host::Json* flows = decoded.get_object().if_contains("flows"); flows && flows->is_array())
        co_return std::move(flows->get_array());
    }
    // Reached when no list was found. An object such as {"detail": "x"} logs "dict" and its key
    // names, then yields an empty list, so an empty result can mean either no flows or an unknown
    // shape.
    client_logger().warning("Unexpected response format: {}", kind_name(decoded));
    if (decoded.is_object()) {
      host::JsonArray keys;
      for (const auto& entry : decoded.get_object()) keys.emplace_back(entry.key());
      client_logger().warning("Response keys: {}", host::py_str(keys));
    } else {
      client_logger().warning("Response keys: Not a dict");
    }
    co_return host::JsonArray{};
  } catch (const std::exception& e) {
    // Until an answer came, every failure is one of the request, and is reported as an HTTP error
    // (an address or header the HTTP client refuses to send included).
    if (!answered) {
      client_logger().error("HTTP error retrieving flows: {}", e.what());
      // Only a status error carries a number; for a refused connection or a time-out the cast
      // gives null and the log says "Unknown".
      const auto* status = dynamic_cast<const net::HttpStatusError*>(&e);
      client_logger().error("Response status: {}", status ? std::to_string(status->status()) : std::string("Unknown"));
      throw;
    }
    client_logger().error("Unexpected error during flows request: {}", e.what());
    throw host::ValueError(std::string("Unexpected error during flows request: ") + e.what(),
                           std::current_exception());
  }
}

host::Task<host::JsonArray> LangflowApiClient::get_all_flows() {
  GetAllFlowsOptions options;
  co_return co_await get_all_flows(std::move(options));
}

host::Task<host::JsonArray> LangflowApiClient::get_all_flows(GetAllFlowsOptions options) {
  // Page and size keep their defaults of 1 and 50, which pass the check in get_flows. The other
  // options are copied one by one, so a field added to GetAllFlowsOptions has no effect until it
  // is copied here too.
  GetFlowsOptions all;
  all.project_id = std::move(options.project_id);
  all.remove_example_flows = options.remove_example_flows;
  all.components_only = options.components_only;
  all.header_flows = options.header_flows;
  all.get_all = true;
  co_return co_await get_flows(std::move(all));
}

// ---- health

host::Task<bool> LangflowApiClient::health_check() {
  try {
    // Created inside the try so that a failure to set up the client also gives false.
    net::HttpClient http(client_kwargs.to_request_options());
    net::Request request;
    request.method = "GET";
    request.url = base_url + "/health";
    request.headers = {{"x-api-key", api_key}};
    // Only the status counts: the body is left unread and the connection closed with the stream.
    net::StreamedResponse response = co_await http.open_stream(std::move(request));
    // Compared with 200 exactly, so even a 204 gives false.
    co_return response.status() == 200;
  } catch (const std::exception& e) {
    // Only thrown failures reach this warning; an answer with another status, such as 503, returns
    // false without a log line.
    client_logger().warning("Health check failed: {}", e.what());
    co_return false;
  }
}

}  // namespace tavren_agents::clients::langflow
