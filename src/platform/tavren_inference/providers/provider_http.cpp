#include "platform/tavren_inference/providers/provider_http.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "host/errors.hpp"
#include "host/logging.hpp"

namespace tavren_inference::providers {

namespace {

std::string scrub(std::string text, std::string_view secret) {
  if (secret.size() < 4) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}

// The message of the usual error shapes: {"error": {"message"}}, {"error": "..."}, {"message"},
// {"Message"}; the body itself (shortened) otherwise.
std::string error_detail(std::string_view body) {
  try {
    host::Json json = host::parse_json(body);
    if (const auto* array = json.if_array(); array && !array->empty()) json = array->front();
    if (const auto* object = json.if_object()) {
      if (const auto* error = host::find(*object, "error")) {
        if (error->is_string()) return std::string(error->as_string());
        if (const auto* e = error->if_object()) {
          if (const auto* m = host::find(*e, "message"); m && m->is_string()) return std::string(m->as_string());
        }
      }
      for (std::string_view key : {"message", "Message"})
        if (const auto* m = host::find(*object, key); m && m->is_string()) return std::string(m->as_string());
    }
  } catch (const host::ValueError&) {
  }
  std::string text(body.substr(0, 500));
  return text.empty() ? "(empty body)" : text;
}

// The bound of each wait: the retry settings' timeout, else the client's own.
double wait_bound(const tavren_core::RetryConfig& retry) { return retry.timeout.value_or(net::RequestOptions{}.timeout); }

net::Request make_request(const ProviderRequest& request, const tavren_core::RetryConfig& retry) {
  net::Request r;
  r.method = "POST";
  r.url = request.url;
  r.headers = request.headers;
  if (!net::has_header(r.headers, "Content-Type")) r.headers.emplace_back("Content-Type", "application/json");
  r.body = request.body;
  net::RequestOptions options;
  // Streamed, the client's timeout bounds the wait for the head and then each wait for more of
  // the body (the whole answers are read the same way).
  options.timeout = wait_bound(retry);
  r.options = options;
  return r;
}

// `wait`, with a time-out that says which wait of the call ran out: the head (`answering`) or a
// further piece of the body. Awaited at once, while `provider` is alive.
template <class T>
host::Task<T> naming_the_wait(host::Task<T> wait, std::string_view provider, double bound, bool answering) {
  try {
    co_return co_await std::move(wait);
  } catch (const host::TimeoutError& e) {
    if (answering) throw host::TimeoutError(fmt::format("{} did not answer within the timeout of {:g} s: {}", provider, bound, e.what()));
    throw host::TimeoutError(fmt::format("{} stopped sending its answer: nothing came within the timeout of {:g} s: {}",
                                         provider, bound, e.what()));
  }
}

// The "error" member of an error body (of its first element, for the services that answer with
// a list); null when there is none.
const host::Json* error_member(const host::Json& json) {
  const host::Json* body = &json;
  if (const auto* array = json.if_array(); array && !array->empty()) body = &array->front();
  const auto* object = body->if_object();
  return object ? host::find(*object, "error") : nullptr;
}

const host::JsonObject* error_object(const host::Json& json) {
  const host::Json* error = error_member(json);
  return error ? error->if_object() : nullptr;
}

bool is_error_body(std::string_view body) {
  try {
    return error_member(host::parse_json(body)) != nullptr;
  } catch (const host::ValueError&) {
    return false;
  }
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// A number at the start of `text`, which is moved past it.
std::optional<double> take_number(std::string_view& text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (error != std::errc() || !(value >= 0)) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

std::optional<double> whole_text_seconds(std::string_view text) {
  text = trimmed(text);
  std::optional<double> value = take_number(text);
  return value && text.empty() ? value : std::nullopt;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", as seconds from now (never less than 0).
std::optional<double> seconds_until_http_date(std::string_view text) {
  static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  text = trimmed(text);
  const auto comma = text.find(", ");
  if (comma == std::string_view::npos || !text.ends_with(" GMT")) return std::nullopt;
  text = text.substr(comma + 2, text.size() - comma - 6);  // "06 Nov 1994 08:49:37"
  if (text.size() != 20 || text[2] != ' ' || text[6] != ' ' || text[11] != ' ' || text[14] != ':' || text[17] != ':')
    return std::nullopt;
  auto number = [&](std::size_t at, std::size_t size) -> std::optional<int> {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + size, value);
    if (error != std::errc() || end != text.data() + at + size) return std::nullopt;
    return value;
  };
  std::tm parts{};
  const auto month = std::find(months.begin(), months.end(), text.substr(3, 3));
  const auto day = number(0, 2), year = number(7, 4), hour = number(12, 2), minute = number(15, 2), second = number(18, 2);
  if (month == months.end() || !day || !year || !hour || !minute || !second) return std::nullopt;
  parts.tm_mday = *day;
  parts.tm_mon = static_cast<int>(month - months.begin());
  parts.tm_year = *year - 1900;
  parts.tm_hour = *hour;
  parts.tm_min = *minute;
  parts.tm_sec = *second;
  const double wait = std::difftime(timegm(&parts), std::time(nullptr));
  return wait > 0 ? wait : 0.0;
}

// "6.5s", "250ms", "1h2m3s", "6 seconds": a duration in the words of the services' messages.
std::optional<double> duration_seconds(std::string_view text) {
  double total = 0;
  bool any = false;
  while (auto value = take_number(text)) {
    if (text.starts_with("ms")) {
      total += *value / 1000;
      text.remove_prefix(2);
    } else if (text.starts_with("h")) {
      total += *value * 3600;
      text.remove_prefix(1);
    } else if (text.starts_with("m")) {
      total += *value * 60;
      text.remove_prefix(1);
    } else if (text.starts_with("s") || text.starts_with(" second")) {
      total += *value;
      text.remove_prefix(text.starts_with("s") ? 1 : 7);
      return total;
    } else {
      return std::nullopt;
    }
    any = true;
  }
  return any ? std::optional<double>(total) : std::nullopt;
}

std::optional<double> wait_in_message(std::string_view message) {
  std::string lower(message);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view marker : {"try again in ", "retry in ", "retry after "}) {
    const auto at = lower.find(marker);
    if (at == std::string::npos) continue;
    if (auto wait = duration_seconds(std::string_view(message).substr(at + marker.size()))) return wait;
  }
  return std::nullopt;
}

// Whether a failed attempt (`attempt` counts from 0) is tried again, and after how long: a
// retryable status within max_retries, unless the quota is used up or the service asks for a
// wait past kLongestRequestedWait.
std::optional<double> wait_before_retry(int status, const net::Headers& headers, std::string_view body, int attempt,
                                        const tavren_core::RetryConfig& retry) {
  if (!is_retryable_status(status) || attempt >= retry.max_retries || is_quota_exhausted(body)) return std::nullopt;
  const std::optional<double> asked = requested_wait(headers, body);
  if (asked && *asked > kLongestRequestedWait) return std::nullopt;
  return asked ? *asked : retry.jittered_delay_for(attempt + 1);
}

// The HTTP status of an error type, as the services answer a request refused with it.
std::optional<int> status_of_error_type(std::string_view type) {
  static constexpr std::array<std::pair<std::string_view, int>, 15> statuses{{
      {"invalid_request_error", 400}, {"authentication_error", 401}, {"billing_error", 402},
      {"permission_error", 403}, {"not_found_error", 404}, {"request_too_large", 413},
      {"rate_limit_error", 429}, {"insufficient_quota", 429}, {"tokens", 429}, {"requests", 429},
      {"api_error", 500}, {"server_error", 500}, {"service_unavailable", 503}, {"timeout_error", 504},
      {"overloaded_error", 529},
  }};
  for (const auto& [name, status] : statuses)
    if (name == type) return status;
  return std::nullopt;
}

// The status an error event stands for: its numeric "code" (Google's, and that of servers that
// speak the OpenAI format), else its "type"; 0 when it says neither.
int status_of_error_event(std::string_view data) {
  try {
    const host::Json json = host::parse_json(data);
    const host::JsonObject* error = error_object(json);
    if (!error) return 0;
    if (const auto* code = host::find(*error, "code"); code && code->is_int64())
      if (const std::int64_t status = code->as_int64(); status >= 400 && status < 600) return static_cast<int>(status);
    return status_of_error_type(host::get_string(*error, "type")).value_or(0);
  } catch (const host::ValueError&) {
    return 0;
  }
}

// An error event that came before any piece of the answer: stream_answer tries it again as an
// HTTP error of `status`, or raises it as the plain error it is.
class ErrorBeforeAnswer : public host::RuntimeError {
 public:
  ErrorBeforeAnswer(std::string message, int status, std::string body)
      : RuntimeError(std::move(message)), status(status), body(std::move(body)) {}
  int status;
  std::string body;
};

host::Logger& providers_logger() {
  static host::Logger& logger = host::get_logger("tavren_inference.providers");
  return logger;
}

}  // namespace

std::string provider_error_message(std::string_view provider, int status, std::string_view body,
                                   std::string_view secret) {
  return scrub(std::string(provider) + " API error (status " + std::to_string(status) + "): " + error_detail(body),
               secret);
}

bool is_retryable_status(int status) { return status == 408 || status == 409 || status == 429 || status >= 500; }

std::optional<double> requested_wait(const net::Headers& headers, std::string_view body) {
  if (auto ms = net::find_header(headers, "retry-after-ms"))
    if (auto value = whole_text_seconds(*ms)) return *value / 1000;
  if (auto after = net::find_header(headers, "Retry-After")) {
    if (auto value = whole_text_seconds(*after)) return value;
    if (auto value = seconds_until_http_date(*after)) return value;
  }
  host::Json json;
  try {
    json = host::parse_json(body);
  } catch (const host::ValueError&) {
    return std::nullopt;
  }
  const host::JsonObject* error = error_object(json);
  if (!error) return std::nullopt;
  if (const auto* details = host::find(*error, "details"); details && details->is_array())
    for (const auto& detail : details->as_array())
      if (const auto* d = detail.if_object())
        if (std::string delay = host::get_string(*d, "retryDelay"); delay.ends_with("s"))
          if (auto value = whole_text_seconds(std::string_view(delay).substr(0, delay.size() - 1))) return value;
  return wait_in_message(host::get_string(*error, "message"));
}

bool is_quota_exhausted(std::string_view body) {
  try {
    const host::Json json = host::parse_json(body);
    const host::JsonObject* error = error_object(json);
    return error && (host::get_string(*error, "code") == "insufficient_quota" ||
                     host::get_string(*error, "type") == "insufficient_quota");
  } catch (const host::ValueError&) {
    return false;
  }
}

namespace {

// Attempts of the request until one answers 2xx; `attempt` counts on from where the call stands,
// so that every try of the call, whatever ended the one before, counts against one max_retries.
host::Task<net::StreamedResponse> open_answer(const ProviderRequest& request, const tavren_core::RetryConfig& retry,
                                              int& attempt) {
  const net::Request wire = make_request(request, retry);
  const double bound = wait_bound(retry);
  for (;; ++attempt) {
    net::StreamedResponse response =
        co_await naming_the_wait(net::HttpClient().open_stream(net::Request(wire)), request.provider, bound, true);
    if (response.ok()) co_return response;
    const int status = response.status();
    std::string body = co_await naming_the_wait(response.read_all(), request.provider, bound, false);
    const std::optional<double> wait = wait_before_retry(status, response.headers(), body, attempt, retry);
    if (!wait) throw host::RuntimeError(provider_error_message(request.provider, status, body, request.secret));
    co_await host::sleep(*wait);
  }
}

// open_answer, for a request that asked for server-sent events: an answer of another content type
// is the provider's error, or refused naming what came.
host::Task<net::StreamedResponse> open_event_stream(const ProviderRequest& request,
                                                    const tavren_core::RetryConfig& retry, int& attempt) {
  net::StreamedResponse response = co_await open_answer(request, retry, attempt);
  // A response that names no type is read as the stream it should be; its end then shows whether
  // it was one.
  const std::string type = response.header("Content-Type").value_or("");
  const std::string_view media = trimmed(std::string_view(type).substr(0, type.find(';')));
  if (media.empty() || net::iequals(media, "text/event-stream")) co_return response;
  std::string body = co_await naming_the_wait(response.read_all(), request.provider, wait_bound(retry), false);
  if (is_error_body(body))
    throw host::RuntimeError(provider_error_message(request.provider, response.status(), body, request.secret));
  throw host::RuntimeError(scrub(request.provider + " answered a streaming request with " + type +
                                     " instead of an event stream: " + body.substr(0, 200),
                                 request.secret));
}

}  // namespace

host::Task<net::StreamedResponse> post_stream(const ProviderRequest& request, const tavren_core::RetryConfig& retry,
                                              int& attempt) {
  co_return co_await open_answer(request, retry, attempt);
}

host::Task<host::JsonObject> post_json(const ProviderRequest& request, const tavren_core::RetryConfig& retry,
                                       int& attempt) {
  net::StreamedResponse response = co_await post_stream(request, retry, attempt);
  std::string body = co_await naming_the_wait(response.read_all(), request.provider, wait_bound(retry), false);
  co_return parse_stream_piece(request.provider, body);
}

host::Task<LMOutput> stream_answer(const ProviderRequest& request, const tavren_core::RetryConfig& retry,
                                   int& attempt, StreamReader read) {
  while (true) {
    net::StreamedResponse response = co_await open_event_stream(request, retry, attempt);
    std::optional<double> wait;
    try {
      co_return co_await read(response);
    } catch (const ErrorBeforeAnswer& e) {
      wait = wait_before_retry(e.status, {}, e.body, attempt, retry);
      if (!wait) throw host::RuntimeError(e.message());
    }
    co_await host::sleep(*wait);
    ++attempt;
  }
}

void raise_stream_error(std::string_view provider, std::string_view data, std::string_view secret, bool answer_begun) {
  // The stream itself opened with 200: the status named is the one the error stands for.
  const int status = status_of_error_event(data);
  std::string message = scrub(std::string(provider) + " answer stream error" +
                                  (status ? " (status " + std::to_string(status) + ")" : std::string()) + ": " +
                                  error_detail(data),
                              secret);
  if (answer_begun) throw host::RuntimeError(std::move(message));
  throw ErrorBeforeAnswer(std::move(message), status, std::string(data));
}

host::Task<std::optional<net::SseEvent>> next_event(net::StreamedResponse& response,
                                                    host::AsyncGenerator<net::SseEvent>& events, std::string_view provider,
                                                    const tavren_core::RetryConfig& retry, AnswerProgress progress) {
  const double bound = progress.complete ? std::min(wait_bound(retry), kAnswerEndWait) : wait_bound(retry);
  std::string lost;
  try {
    // A bound of its own on the reads until the event: the client's bounds each read of the
    // body, and a keep-alive comment is a read that brings no event.
    response.bound_body_reads(bound);
    co_return co_await events.next();
  } catch (const host::TimeoutError&) {
    if (!progress.complete)
      throw host::TimeoutError(
          fmt::format("{} stopped sending its answer: no event came within the timeout of {:g} s", provider, bound));
    lost = fmt::format("nothing more came within {:g} s", bound);
  } catch (const host::ConnectionError& e) {
    if (!progress.complete) throw;
    lost = e.what();
  }
  providers_logger().warning("{} sent its whole answer, but its stream then broke off ({}); the answer is kept{}",
                             provider, lost,
                             progress.has_usage ? "" : ", without what was still to come, such as its token usage");
  co_return std::nullopt;
}

void require_complete(std::string_view provider, bool complete, std::string_view final_event) {
  if (complete) return;
  throw host::ConnectionError(std::string(provider) + " ended the answer stream before the answer was complete (no " +
                              std::string(final_event) + ")");
}

host::JsonObject parse_stream_piece(std::string_view provider, std::string_view data) {
  try {
    host::Json json = host::parse_json(data);
    if (auto* object = json.if_object()) return std::move(*object);
  } catch (const host::ValueError&) {
  }
  throw host::RuntimeError(std::string(provider) + " returned a malformed response: " +
                           std::string(data.substr(0, 200)));
}

host::JsonObject parse_arguments(std::string_view provider, std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
  try {
    host::Json json = host::parse_json(text);
    if (auto* object = json.if_object()) return std::move(*object);
  } catch (const host::ValueError&) {
  }
  throw host::RuntimeError(std::string(provider) + " returned tool arguments that are not a JSON object: " +
                           std::string(text.substr(0, 200)));
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::string resolve_api_key(const host::Json& credentials, std::string_view map_key,
                            std::initializer_list<const char*> env_vars) {
  if (credentials.is_string() && !credentials.as_string().empty()) return std::string(credentials.as_string());
  if (const auto* map = credentials.if_object()) {
    for (std::string_view key : {map_key, std::string_view("api_key")})
      if (const auto* v = host::find(*map, key); v && v->is_string() && !v->as_string().empty())
        return std::string(v->as_string());
  }
  for (const char* name : env_vars)
    if (auto value = env(name)) return *value;
  return {};
}

std::optional<std::string> setting(const host::Json& credentials, const host::JsonObject& extra, std::string_view key,
                                   std::initializer_list<const char*> env_vars) {
  for (const host::Json* source : {&credentials, static_cast<const host::Json*>(nullptr)}) {
    const host::JsonObject* map = source ? source->if_object() : &extra;
    if (!map) continue;
    if (const auto* v = host::find(*map, key); v && v->is_string() && !v->as_string().empty())
      return std::string(v->as_string());
  }
  for (const char* name : env_vars)
    if (auto value = env(name)) return value;
  return std::nullopt;
}

std::string output_text(const host::Json& output) {
  if (output.is_string()) return std::string(output.as_string());
  return host::to_json_text(output);
}

std::string trim_base_url(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace tavren_inference::providers
