// What every HTTP model provider shares: the JSON POST with retries on rate limits and server
// errors, streamed responses, provider errors that name provider, status and message (never the
// key), and reading keys from credentials or the environment.
//
// The retry settings' timeout bounds each wait of a request: for the response head, then for
// each further piece of the body (each event, of an answer stream); an answer that keeps coming is
// read however long it takes. A wait that runs out raises host::TimeoutError saying which wait it
// was and how long it was.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "host/json.hpp"
#include "host/task.hpp"
#include "net/http_client.hpp"
#include "platform/tavren_core/retry_config.hpp"
#include "platform/tavren_inference/schema.hpp"

namespace tavren_inference::providers {

// Seconds from `start` to now.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct ProviderRequest {
  std::string provider;       // shown in errors ("OpenAI", "Anthropic", ...)
  std::string url;
  net::Headers headers;
  std::string body;
  std::string secret;         // removed from any error text that would echo it
};

// "<provider> API error (status <n>): <message>", the message taken from the provider's error body.
std::string provider_error_message(std::string_view provider, int status, std::string_view body,
                                   std::string_view secret);

// Statuses worth another attempt: 408, 409, 429 and every 5xx.
bool is_retryable_status(int status);

// The longest wait a refusing service may ask for that is waited out (seconds). A service that
// asks for longer (a daily quota, say) has its error raised at once: the call could only fail
// again after it.
inline constexpr double kLongestRequestedWait = 60.0;
// The wait in seconds a refusing service asks for before the next attempt, where it says one:
// the retry-after-ms header, the Retry-After header (seconds or an HTTP date), the retryDelay of
// a google.rpc.RetryInfo in the error's details, or the "try again in 6.5s" / "retry in 10s" /
// "retry after 6 seconds" of the error message.
std::optional<double> requested_wait(const net::Headers& headers, std::string_view body);
// Whether an error body says that the account's quota is used up ("insufficient_quota"), which
// no wait mends: such a refusal is not tried again.
bool is_quota_exhausted(std::string_view body);

// POSTs the request and parses the JSON answer. A retryable status is tried again while
// `attempt` (the tries made so far of the model call, from 0, advanced for each new try) is below
// max_retries, after the wait the service asks for (requested_wait) or else the retry settings'
// growing wait; a used-up quota, or a wait asked for past kLongestRequestedWait, is not tried
// again. A failing status then raises host::RuntimeError with provider_error_message. A body that
// is not a JSON object raises host::RuntimeError. A connection error or a time-out is raised
// as it is, `attempt` at the try it ended: the invoker tries the call again from there
// (BaseLMInvoker::invoke), so that the call's tries are counted once, whatever their failures.
host::Task<host::JsonObject> post_json(const ProviderRequest& request, const tavren_core::RetryConfig& retry,
                                       int& attempt);
// Like post_json, but returns the open response once its status is 2xx, for streamed bodies.
host::Task<net::StreamedResponse> post_stream(const ProviderRequest& request, const tavren_core::RetryConfig& retry,
                                              int& attempt);

// Reads one answer stream into the call's output, the response open at its first event.
using StreamReader = std::function<host::Task<LMOutput>(net::StreamedResponse&)>;
// POSTs a request that asked for server-sent events, as post_stream does, and reads the answer
// with `read`. An answer of another content type (a proxy's page, a server that ignores the
// request to stream) raises host::RuntimeError, the provider's error when the body is a JSON
// error, else naming what came instead. An error event that `read` raises through
// raise_stream_error before any piece of the answer went out is tried again as an HTTP error of
// the status it stands for would be: in the same count of tries (`attempt`, as for post_json),
// with the same waits.
host::Task<LMOutput> stream_answer(const ProviderRequest& request, const tavren_core::RetryConfig& retry,
                                   int& attempt, StreamReader read);
// Raises the error event `data` (its JSON text) of an answer stream as host::RuntimeError
// "<provider> answer stream error (status <n>): <message>", the status being the one the error
// stands for (the error's numeric "code", else its "type": overloaded_error 529, api_error and
// server_error 500, rate_limit_error 429, ...), left out where it names none. Before any piece of
// the answer went out (`answer_begun` false) the error also carries that status, so that
// stream_answer tries the call again where that status would be.
[[noreturn]] void raise_stream_error(std::string_view provider, std::string_view data, std::string_view secret,
                                     bool answer_begun);
// How far an answer stream has come: whether its final data (how the answer ended) has come, and
// whether its token usage has. Plain flags only, so that a braced one may stand in a co_await
// call: g++ 12 copies such a temporary bytewise, which only members that own memory mind.
struct AnswerProgress {
  bool complete = false;
  bool has_usage = false;
};
// How long the end of an answer stream is awaited once its final data has come (seconds, or the
// retry settings' timeout where that is shorter): what may still come (the token usage, the
// stream's own end) comes at once from a service that is still there.
inline constexpr double kAnswerEndWait = 3.0;
// The next event of an answer stream, std::nullopt at the end of the body. The retry settings'
// timeout bounds each wait for an event as a whole: keep-alive comments bring bytes but no event,
// and never extend it. A wait past it raises host::TimeoutError naming the provider and the
// bound; a connection lost in the middle raises host::ConnectionError. Once the answer is
// `complete`, the wait is kAnswerEndWait at the most and neither is raised: the stream ends there
// with a warning, and the answer is kept without what was still to come.
host::Task<std::optional<net::SseEvent>> next_event(net::StreamedResponse& response,
                                                    host::AsyncGenerator<net::SseEvent>& events, std::string_view provider,
                                                    const tavren_core::RetryConfig& retry, AnswerProgress progress);
// For the end of an answer stream: unless the provider has said that its answer is complete (its
// final event, or how the answer ended), raises host::ConnectionError "<provider> ended the answer
// stream before the answer was complete (no <final_event>)". A stream cut short is a lost
// connection, never a shorter answer.
void require_complete(std::string_view provider, bool complete, std::string_view final_event);

// Parses one streamed JSON piece; host::RuntimeError naming the provider when it is not an object.
host::JsonObject parse_stream_piece(std::string_view provider, std::string_view data);
// Parses tool-call arguments given as JSON text ("" is no arguments).
host::JsonObject parse_arguments(std::string_view provider, std::string_view text);

// The text of a key from credentials: the credentials text itself, or `map_key` (then "api_key")
// of a credentials map; otherwise the first environment variable of `env_vars` that is set.
std::string resolve_api_key(const host::Json& credentials, std::string_view map_key,
                            std::initializer_list<const char*> env_vars);
// A string field of a credentials map or the extra configuration, else the first set variable.
std::optional<std::string> setting(const host::Json& credentials, const host::JsonObject& extra, std::string_view key,
                                   std::initializer_list<const char*> env_vars);
std::optional<std::string> env(const char* name);

// A tool output as the text a provider expects in a tool-result field.
std::string output_text(const host::Json& output);
// Removes trailing "/" from a base URL.
std::string trim_base_url(std::string url);

}  // namespace tavren_inference::providers
