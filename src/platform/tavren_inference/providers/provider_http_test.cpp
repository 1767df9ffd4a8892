// What every HTTP provider shares, run through each provider's invoker against a loopback fake
// speaking that provider's stream: answers that break off or end early, before or after their
// final data, error events in the stream, keep-alive comments, answers slower than the timeout as
// a whole, bodies that are no event stream, and the waits a rate-limited service asks for.
#include "platform/tavren_inference/providers/provider_http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <deque>

#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/sync.hpp"
#include "platform/tavren_inference/lm_invoker_registry.hpp"
#include "platform/tavren_inference/providers/testing/fake_provider.hpp"
#include "platform/tavren_inference/providers/testing/rsa_key.hpp"

namespace tavren_inference::providers::http_tests {
namespace {

using testing::error_of;
using testing::EventRecorder;
using testing::FakeProvider;
using testing::with_fake;

tavren_core::RetryConfig quick_retries(int retries, std::optional<double> timeout = std::nullopt) {
  tavren_core::RetryConfig retry;
  retry.max_retries = retries;
  retry.base_delay = 0.0;
  retry.jitter = false;
  retry.timeout = timeout;
  return retry;
}

LMInvokerConfig config_for(std::string base_url, const tavren_core::RetryConfig& retry) {
  LMInvokerConfig config;
  config.retry_config = retry;
  config.extra["base_url"] = std::move(base_url);
  return config;
}

// One provider's stream: where its fake listens, its invoker, and its events.
struct Shape {
  const char* name;
  const char* label;        // the provider as its errors name it
  const char* route;
  LMInvokerPtr (*invoker)(const FakeProvider&, const tavren_core::RetryConfig&);
  std::vector<std::string> start;  // the events that open an answer, with no text
  std::string (*text)(const std::string&);
  std::vector<std::string> ending;  // the events that end the answer
  const char* final_event;          // what an answer stream without its ending lacks
  std::size_t closing;              // the events of the ending that come after its final data
  std::string overloaded;           // an error event of an overloaded service, "Overloaded"
  int overloaded_status;            // the HTTP status that event stands for
  std::string refused;              // an error event of a refused request, "Bad request"
  bool usage_by_final_data;         // the token usage has come once the final data has

  std::vector<std::string> answer(const std::vector<std::string>& texts) const {
    std::vector<std::string> events = start;
    for (const auto& t : texts) events.push_back(text(t));
    events.insert(events.end(), ending.begin(), ending.end());
    return events;
  }
  std::vector<std::string> opening(const std::vector<std::string>& texts) const {
    std::vector<std::string> events = start;
    for (const auto& t : texts) events.push_back(text(t));
    return events;
  }
  // The answer up to its final data: what the service has to say is all there, the stream's own
  // end is not.
  std::vector<std::string> complete(const std::vector<std::string>& texts) const {
    std::vector<std::string> events = answer(texts);
    events.resize(events.size() - closing);
    return events;
  }
};

std::string chat_text(const std::string& text) {
  return R"({"choices":[{"index":0,"delta":{"content":")" + text + R"("},"finish_reason":null}]})";
}
const std::vector<std::string> kChatStart{R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})"};
const std::vector<std::string> kChatEnding{R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", "[DONE]"};
const std::string kChatOverloaded = R"({"error":{"message":"Overloaded","type":"server_error","param":null,"code":null}})";
const std::string kChatRefused = R"({"error":{"message":"Bad request","type":"invalid_request_error","param":null,"code":null}})";

const Shape kOpenAI{"OpenAI", "OpenAI", "POST /v1/chat/completions",
                    [](const FakeProvider& fake, const tavren_core::RetryConfig& retry) {
                      return build_lm_invoker("openai/gpt-4o", "sk-test", config_for(fake.base_url() + "/v1", retry));
                    },
                    kChatStart, chat_text, kChatEnding, "finish_reason or [DONE]", 1, kChatOverloaded, 500, kChatRefused, false};

const Shape kAzure{"Azure OpenAI", "Azure OpenAI", "POST /openai/deployments/my-gpt/chat/completions",
                   [](const FakeProvider& fake, const tavren_core::RetryConfig& retry) {
                     host::JsonObject credentials{{"api_key", "az-key"}, {"api_version", "2024-06-01"}};
                     return build_lm_invoker("azure-openai/" + fake.base_url() + ":my-gpt", credentials,
                                             config_for("", retry));
                   },
                   kChatStart, chat_text, kChatEnding, "finish_reason or [DONE]", 1, kChatOverloaded, 500, kChatRefused, false};

const Shape kCompatible{"OpenAI-compatible", "OpenAI-compatible", "POST /v1/chat/completions",
                        [](const FakeProvider& fake, const tavren_core::RetryConfig& retry) {
                          return build_lm_invoker("openai-compatible/" + fake.base_url() + "/v1:local-model", "local-key",
                                                  config_for("", retry));
                        },
                        kChatStart, chat_text, kChatEnding, "finish_reason or [DONE]", 1, kChatOverloaded, 500, kChatRefused, false};

const Shape kAnthropic{
    "Anthropic", "Anthropic", "POST /v1/messages",
    [](const FakeProvider& fake, const tavren_core::RetryConfig& retry) {
      return build_lm_invoker("anthropic/claude-x", "ak-test", config_for(fake.base_url(), retry));
    },
    {R"({"type":"message_start","message":{"id":"m","content":[],"usage":{"input_tokens":3,"output_tokens":1}}})",
     R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
    [](const std::string& text) {
      return R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + text + R"("}})";
    },
    {R"({"type":"content_block_stop","index":0})",
     R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})",
     R"({"type":"message_stop"})"},
    "message_stop", 1, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", 529,
    R"({"type":"error","error":{"type":"invalid_request_error","message":"Bad request"}})", true};

const Shape kGoogle{
    "Google", "Google", "POST /v1beta/models/gemini-2.5-flash:streamGenerateContent",
    [](const FakeProvider& fake, const tavren_core::RetryConfig& retry) {
      return build_lm_invoker("google/gemini-2.5-flash", "g-key", config_for(fake.base_url(), retry));
    },
    {R"({"candidates":[{"content":{"role":"model","parts":[{"text":""}]},"index":0}]})"},
    [](const std::string& text) {
      return R"({"candidates":[{"content":{"role":"model","parts":[{"text":")" + text + R"("}]},"index":0}]})";
    },
    {R"({"candidates":[{"content":{"role":"model","parts":[{"text":""}]},"index":0,"finishReason":"STOP"}],
        "usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2}})"},
    "finishReason", 0, R"({"error":{"code":503,"message":"Overloaded","status":"UNAVAILABLE"}})", 503,
    R"({"error":{"code":400,"message":"Bad request","status":"INVALID_ARGUMENT"}})", true};

const std::vector<const Shape*> kStreamingProviders{&kOpenAI, &kAzure, &kCompatible, &kAnthropic, &kGoogle};

// How a streamed call ended.
struct Outcome {
  std::string response;
  std::vector<std::string> pieces;  // what the emitter was given
  std::string error;
};

host::Task<Outcome> stream_once(const Shape& shape, const FakeProvider& fake, const tavren_core::RetryConfig& retry) {
  auto invoker = shape.invoker(fake, retry);
  auto recorder = std::make_shared<EventRecorder>();
  std::vector<Message> messages{Message::user("hi")};
  Outcome outcome;
  try {
    outcome.response = (co_await invoker->invoke(messages, EventRecorder::emitter(recorder))).response;
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  outcome.pieces = recorder->chunks();
  co_return outcome;
}

// An answer that breaks off (the connection dropped) or ends early (the body ends without the
// provider's final event), with retries on. Once a piece has gone to the emitter the call fails
// with what went wrong and nothing is sent twice; before any piece the call is tried again.
TEST(ProviderStreams, AnAnswerThatBreaksOffOrEndsEarlyIsNeverTakenWholeNorEmittedTwice) {
  const std::vector<std::string> hello{"Hel", "lo"};
  for (const Shape* shape : kStreamingProviders) {
    for (const bool dropped : {true, false}) {
      for (const bool after_first_piece : {true, false}) {
        SCOPED_TRACE(std::string(shape->name) + (dropped ? ", connection dropped" : ", body ended early") +
                     (after_first_piece ? " after the first piece" : " before any piece"));
        with_fake(
            shape->route,
            [&](FakeProvider& fake) -> host::Task<void> {
              std::vector<std::string> sent = shape->opening(after_first_piece ? std::vector<std::string>{"Hel"}
                                                                               : std::vector<std::string>{});
              if (dropped)
                fake.reply_sse_cut(std::move(sent));
              else
                fake.reply_sse(std::move(sent));
              fake.reply_sse(shape->answer(hello));  // what a retry would get
              const Outcome outcome = co_await stream_once(*shape, fake, quick_retries(2));
              if (after_first_piece) {
                EXPECT_EQ(outcome.pieces, std::vector<std::string>{"Hel"});
                EXPECT_EQ(outcome.response, "");
                EXPECT_EQ(fake.requests().size(), 1u);
                if (dropped) {
                  EXPECT_NE(outcome.error, "");
                } else {
                  EXPECT_EQ(outcome.error, std::string(shape->label) +
                                               " ended the answer stream before the answer was complete (no " +
                                               shape->final_event + ")");
                }
              } else {
                EXPECT_EQ(outcome.error, "");
                EXPECT_EQ(outcome.response, "Hello");
                EXPECT_EQ(outcome.pieces, hello);
                EXPECT_EQ(fake.requests().size(), 2u);
              }
            },
            20.0);
      }
    }
  }
}

// The ends an answer stream comes to, for every provider, with retries on and a whole answer
// waiting for a second request. An answer whose final data has come is kept, with a warning,
// however the stream goes on (its connection lost, or silent); an error event before any piece is
// tried again as its HTTP status would be, one after a piece, or of a refused request, fails the
// call; keep-alive comments alone are no answer, and time out as silence would.
TEST(ProviderStreams, EveryEndOfAnAnswerStreamAsItsProviderMeansIt) {
  enum class End { lost_after_final_data, silent_after_final_data, overloaded_first, refused_first,
                   overloaded_after_a_piece, comments_only };
  struct Case {
    const char* name;
    End end;
    std::string error;  // after the provider's label; empty: the call answers "Hello"
    std::vector<std::string> pieces;
    std::size_t requests;
    bool warned;
  };
  const std::vector<std::string> hello{"Hel", "lo"};
  const std::vector<Case> cases = {
      {"connection lost after the final data", End::lost_after_final_data, "", hello, 1, true},
      {"silent after the final data", End::silent_after_final_data, "", hello, 1, true},
      {"an overloaded error before any piece", End::overloaded_first, "", hello, 2, false},
      {"a refusing error before any piece", End::refused_first, " answer stream error (status 400): Bad request", {}, 1,
       false},
      {"an overloaded error after a piece", End::overloaded_after_a_piece,
       " answer stream error (status {overloaded}): Overloaded", {"Hel"}, 1, false},
      {"keep-alive comments only", End::comments_only, "", hello, 2, false},
  };
  auto captured = std::make_shared<host::CapturingHandler>(host::LogLevel::WARNING);
  host::get_logger("tavren_inference.providers").add_handler(captured);
  for (const Shape* shape : kStreamingProviders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(shape->name) + ", " + c.name);
      captured->clear();
      with_fake(
          shape->route,
          [&](FakeProvider& fake) -> host::Task<void> {
            auto release = std::make_shared<host::AsyncEvent>();
            std::vector<std::string> first = shape->opening(c.end == End::overloaded_after_a_piece
                                                                ? std::vector<std::string>{"Hel"}
                                                                : std::vector<std::string>{});
            switch (c.end) {
              case End::lost_after_final_data:
                fake.reply_sse_cut(shape->complete(hello));
                break;
              case End::silent_after_final_data:
                fake.reply_sse_held(shape->complete(hello), release, {});
                break;
              case End::overloaded_first:
              case End::overloaded_after_a_piece:
                first.push_back(shape->overloaded);
                fake.reply_sse(std::move(first));
                break;
              case End::refused_first:
                first.push_back(shape->refused);
                fake.reply_sse(std::move(first));
                break;
              case End::comments_only:
                fake.reply_sse_comments_only(0.1);
                break;
            }
            fake.reply_sse(shape->answer(hello));
            const Outcome outcome = co_await stream_once(*shape, fake, quick_retries(2, 0.4));
            release->set();
            std::string error = c.error;
            if (const auto at = error.find("{overloaded}"); at != std::string::npos)
              error.replace(at, 12, std::to_string(shape->overloaded_status));
            EXPECT_EQ(outcome.error, error.empty() ? "" : shape->label + error);
            EXPECT_EQ(outcome.response, c.error.empty() ? "Hello" : "");
            EXPECT_EQ(outcome.pieces, c.pieces);
            EXPECT_EQ(fake.requests().size(), c.requests);
            EXPECT_EQ(captured->size(), c.warned ? 1u : 0u);
            // The warning names the token usage as missing only where it had not come.
            if (c.warned && captured->size() == 1) {
              EXPECT_EQ(captured->messages()[0].find("token usage") == std::string::npos, shape->usage_by_final_data)
                  << captured->messages()[0];
            }
          },
          10.0);
    }
  }
  host::get_logger("tavren_inference.providers").remove_handler(captured);
}

// A stream that goes silent once its final data has come holds the answer up only briefly, not
// for the whole timeout (360 s by default): the call returns within seconds with the answer and
// its one warning. The providers run side by side.
TEST(ProviderStreams, AStreamSilentAfterItsFinalDataIsAwaitedOnlyBriefly) {
  auto captured = std::make_shared<host::CapturingHandler>(host::LogLevel::WARNING);
  host::get_logger("tavren_inference.providers").add_handler(captured);
  host::run_blocking([]() -> host::Task<void> {
    std::vector<host::Task<>> runs;
    for (const Shape* shape : {&kOpenAI, &kAnthropic, &kGoogle}) {
      runs.push_back([](const Shape& shape) -> host::Task<> {
        FakeProvider fake(co_await boost::asio::this_coro::executor, shape.route);
        auto release = std::make_shared<host::AsyncEvent>();
        fake.reply_sse_held(shape.complete({"Hel", "lo"}), release, {});
        Outcome outcome;
        try {
          outcome = co_await host::wait_for(stream_once(shape, fake, quick_retries(0)), 10.0);
        } catch (const host::TimeoutError&) {
          outcome.error = "still waiting after 10 s";
        }
        release->set();
        co_await fake.stop();
        EXPECT_EQ(outcome.error, "") << shape.name;
        EXPECT_EQ(outcome.response, "Hello") << shape.name;
      }(*shape));
    }
    co_await host::gather(std::move(runs));
  }());
  host::get_logger("tavren_inference.providers").remove_handler(captured);
  EXPECT_EQ(captured->size(), 3u);
}

// A caller that only asks for a streamed answer hands an emitter without handlers: a piece of
// the answer that went out to nobody still ends the retries, as one that a handler was given.
TEST(ProviderStreams, APieceThatNoHandlerIsGivenStillEndsTheRetries) {
  for (const Shape* shape : kStreamingProviders) {
    SCOPED_TRACE(shape->name);
    with_fake(shape->route, [&](FakeProvider& fake) -> host::Task<void> {
      std::vector<std::string> first = shape->opening({"Hel"});
      first.push_back(shape->overloaded);
      fake.reply_sse(std::move(first));
      fake.reply_sse(shape->answer({"Hel", "lo"}));
      auto invoker = shape->invoker(fake, quick_retries(2, 0.4));
      auto nobody = std::make_shared<tavren_core::EventEmitter>(std::vector<std::shared_ptr<tavren_core::EventHandler>>{});
      std::vector<Message> messages{Message::user("hi")};
      std::string error;
      try {
        co_await invoker->invoke(messages, nobody);
      } catch (const std::exception& e) {
        error = e.what();
      }
      EXPECT_EQ(error, std::string(shape->label) + " answer stream error (status " +
                           std::to_string(shape->overloaded_status) + "): Overloaded");
      EXPECT_EQ(fake.requests().size(), 1u);
    });
  }
}

// The timeout bounds each wait (for the head, then between events), not the whole answer: an
// answer that keeps coming, each event half a second after the last, finishes however long it
// takes in all. The providers run side by side.
TEST(ProviderStreams, ASlowAnswerThatKeepsComingOutlastsTheTimeout) {
  host::run_blocking([]() -> host::Task<void> {
    std::vector<host::Task<>> runs;
    for (const Shape* shape : {&kOpenAI, &kAnthropic, &kGoogle}) {
      runs.push_back([](const Shape& shape) -> host::Task<> {
        FakeProvider fake(co_await boost::asio::this_coro::executor, shape.route);
        fake.reply_sse_spaced(shape.answer({"a", "b", "c", "d"}), 0.5);
        const Outcome outcome = co_await stream_once(shape, fake, quick_retries(0, 1.5));
        co_await fake.stop();
        EXPECT_EQ(outcome.error, "") << shape.name;
        EXPECT_EQ(outcome.response, "abcd") << shape.name;
        EXPECT_EQ(outcome.pieces.size(), 4u) << shape.name;
      }(*shape));
    }
    co_await host::gather(std::move(runs));
  }());
}

// A service that sends no head, or stops sending in the middle, within the timeout fails the
// call with a message that says which wait ran out and how long it was.
TEST(ProviderStreams, ATimeoutSaysWhichWaitRanOutAndAfterHowLong) {
  for (const bool head : {true, false}) {
    SCOPED_TRACE(head ? "no head" : "a gap between events");
    with_fake(
        kOpenAI.route,
        [&](FakeProvider& fake) -> host::Task<void> {
          auto release = std::make_shared<host::AsyncEvent>();
          fake.reply_sse_held(head ? std::vector<std::string>{} : kOpenAI.opening({"Hel"}), release,
                              kOpenAI.answer({"lo"}));
          const Outcome outcome = co_await stream_once(kOpenAI, fake, quick_retries(0, 0.3));
          release->set();
          const std::string expected = head ? "OpenAI did not answer within the timeout of 0.3 s: Timed out reading the response from "
                                            : "OpenAI stopped sending its answer: no event came within the timeout of 0.3 s";
          EXPECT_EQ(outcome.error.substr(0, expected.size()), expected) << outcome.error;
          EXPECT_EQ(outcome.pieces, head ? std::vector<std::string>{} : std::vector<std::string>{"Hel"});
        },
        20.0);
  }
}

// A streaming request answered with something else than an event stream (a proxy, an error page,
// a server that ignores "stream"): an error body is the provider's error, anything else is
// refused naming what came, for every provider.
TEST(ProviderStreams, ABodyThatIsNoEventStreamIsTheProvidersErrorOrRefused) {
  struct Case {
    const char* name;
    const char* content_type;
    std::string body;
    std::string error;  // after the provider's label
  };
  const std::string whole = R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}]})";
  const std::vector<Case> cases = {
      {"a JSON error", "application/json", R"({"error":{"message":"Proxy says no"}})", " API error (status 200): Proxy says no"},
      {"a whole JSON answer", "application/json", whole,
       " answered a streaming request with application/json instead of an event stream: " + whole},
      {"an HTML page", "text/html; charset=utf-8", "<html>Bad gateway</html>",
       " answered a streaming request with text/html; charset=utf-8 instead of an event stream: <html>Bad gateway</html>"},
  };
  for (const Shape* shape : kStreamingProviders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(shape->name) + ", " + c.name);
      with_fake(shape->route, [&](FakeProvider& fake) -> host::Task<void> {
        fake.reply([&c](const net::ServerRequest&) -> host::Task<net::ServerResponse> {
          co_return net::ServerResponse::text(c.body, 200, c.content_type);
        });
        const Outcome outcome = co_await stream_once(*shape, fake, quick_retries(0));
        EXPECT_EQ(outcome.error, shape->label + c.error);
        EXPECT_TRUE(outcome.pieces.empty());
      });
    }
  }
}

std::string http_date_in(int seconds) {
  std::time_t when = std::time(nullptr) + seconds;
  std::tm parts{};
  gmtime_r(&when, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

// The forms in which the services say how long to wait: the headers, Gemini's RetryInfo, and the
// texts of the OpenAI, Azure and Gemini messages.
TEST(ProviderHttp, ReadsTheWaitAServiceAsksFor) {
  struct Case {
    const char* name;
    net::Headers headers;
    std::string body;
    std::optional<double> wait;
  };
  const std::vector<Case> cases = {
      {"Retry-After in seconds", {{"Retry-After", "20"}}, "{}", 20.0},
      {"retry-after-ms first", {{"retry-after-ms", "1500"}, {"Retry-After", "2"}}, "{}", 1.5},
      {"RetryInfo", {}, R"({"error":{"code":429,"details":[{"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"22s"}]}})", 22.0},
      {"OpenAI's message", {}, R"({"error":{"message":"Rate limit reached for gpt-4o on tokens per min (TPM). Please try again in 6.5s. Visit ..."}})", 6.5},
      {"in milliseconds", {}, R"({"error":{"message":"Please try again in 250ms."}})", 0.25},
      {"in hours and minutes", {}, R"({"error":{"message":"Please try again in 1h2m3s."}})", 3723.0},
      {"Azure's message", {}, R"({"error":{"code":"429","message":"Requests ... Please retry after 6 seconds."}})", 6.0},
      {"Gemini's message", {}, R"({"error":{"message":"Quota exceeded ... Please retry in 10.5s."}})", 10.5},
      {"nothing said", {{"Retry-After", "soon"}}, R"({"error":{"message":"Slow down"}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(requested_wait(c.headers, c.body), c.wait);
  }
  const std::optional<double> dated = requested_wait({{"Retry-After", http_date_in(30)}}, "");
  ASSERT_TRUE(dated.has_value());
  EXPECT_NEAR(*dated, 30.0, 2.0);
}

// A rate limit is waited out as long as the service asks (up to the cap), also past the time
// bound of an attempt; a quota that is used up, or a wait longer than the cap, fails at once.
TEST(ProviderHttp, WaitsWhatARateLimitAsksAndNeverRetriesAQuotaThatIsUsedUp) {
  const std::string answer = R"({"choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]})";
  const std::string quota = R"({"error":{"message":"You exceeded your current quota, please check your plan and billing details.","type":"insufficient_quota","param":null,"code":"insufficient_quota"}})";
  const std::string limited = R"({"error":{"message":"Rate limit reached","type":"requests","code":"rate_limit_exceeded"}})";
  struct Case {
    const char* name;
    std::string body;
    net::Headers headers;
    std::optional<double> timeout;
    std::string error;  // empty: the second attempt answers "ok"
    std::size_t requests;
    double at_least;  // seconds the call takes
  };
  const std::vector<Case> cases = {
      {"Retry-After 1", limited, {{"Retry-After", "1"}}, std::nullopt, "", 2, 1.0},
      {"Retry-After 1 past a timeout of 0.5 s", limited, {{"Retry-After", "1"}}, 0.5, "", 2, 1.0},
      {"insufficient_quota", quota, {}, std::nullopt,
       "OpenAI API error (status 429): You exceeded your current quota, please check your plan and billing details.", 1, 0.0},
      {"a wait past the cap", limited, {{"Retry-After", "3600"}}, std::nullopt, "OpenAI API error (status 429): Rate limit reached",
       1, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with_fake(
        kOpenAI.route,
        [&](FakeProvider& fake) -> host::Task<void> {
          fake.reply_status(429, c.body, c.headers);
          fake.reply_text(answer, 200);
          auto invoker = kOpenAI.invoker(fake, quick_retries(3, c.timeout));
          std::vector<Message> messages{Message::user("hi")};
          const auto start = std::chrono::steady_clock::now();
          std::string error = co_await error_of(invoker->invoke(messages));
          const double took = seconds_since(start);
          EXPECT_EQ(error, c.error);
          EXPECT_EQ(fake.requests().size(), c.requests);
          EXPECT_GE(took, c.at_least);
          if (c.at_least == 0.0) {
            EXPECT_LT(took, 5.0);
          }
        },
        20.0);
  }
}

// A loopback server that answers each request, on a connection of its own, with the next reply
// of its script, and counts the requests it received. The failures are those of a service or a
// network in trouble: a 500, a connection closed without any reply, silence (the client's
// time-out), an event stream whose one event is an error; past its script it answers 500.
class FailingServer {
 public:
  enum class Reply { status_500, dropped, silent, error_event, answer };

  FailingServer(host::Executor executor, std::vector<Reply> script, bool streamed)
      : state_(std::make_shared<State>(executor)) {
    state_->script.assign(script.begin(), script.end());
    state_->streamed = streamed;
    const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();
    boost::asio::co_spawn(executor, accept_loop(state_), boost::asio::detached);
  }
  FailingServer(const FailingServer&) = delete;
  FailingServer& operator=(const FailingServer&) = delete;
  ~FailingServer() { stop(); }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return state_->requests; }
  void stop() {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
    for (const auto& weak : state_->open)
      if (auto socket = weak.lock()) socket->close(ignored);
  }

 private:
  using tcp = boost::asio::ip::tcp;
  struct State {
    explicit State(host::Executor executor) : acceptor(executor) {}
    tcp::acceptor acceptor;
    std::deque<Reply> script;
    bool streamed = false;
    int requests = 0;
    std::vector<std::weak_ptr<tcp::socket>> open;
  };

  static std::size_t content_length(std::string head) {
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = head.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
  }

  static std::string wire(const State& state, Reply reply) {
    auto events = [](const std::vector<std::string>& data) {
      std::string text = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
      for (const auto& d : data) text += "data: " + d + "\n\n";
      return text;
    };
    auto json = [](int status, const std::string& body) {
      return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Internal Server Error") +
             "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    switch (reply) {
      case Reply::status_500:
        return json(500, R"({"error":{"message":"Server trouble"}})");
      case Reply::error_event:
        return events({kChatOverloaded});
      case Reply::answer:
        if (state.streamed) return events(kOpenAI.answer({"ok"}));
        return json(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]})");
      case Reply::dropped:
      case Reply::silent:
        break;
    }
    return {};
  }

  static boost::asio::awaitable<void> serve(std::shared_ptr<State> state, std::shared_ptr<tcp::socket> socket) {
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    boost::asio::streambuf input;
    auto [head_error, head_size] = co_await boost::asio::async_read_until(*socket, input, "\r\n\r\n", tuple);
    if (head_error) co_return;
    const std::string head(boost::asio::buffers_begin(input.data()), boost::asio::buffers_begin(input.data()) + head_size);
    const std::size_t length = content_length(head), buffered = input.size() - head_size;
    if (length > buffered) {
      auto [body_error, read] =
          co_await boost::asio::async_read(*socket, input, boost::asio::transfer_exactly(length - buffered), tuple);
      if (body_error) co_return;
    }
    ++state->requests;
    const Reply reply = state->script.empty() ? Reply::status_500 : state->script.front();
    if (!state->script.empty()) state->script.pop_front();
    if (reply == Reply::silent) {
      // Nothing is sent until the client leaves (or the server stops).
      char sink[256];
      while (true) {
        auto [error, got] = co_await socket->async_read_some(boost::asio::buffer(sink), tuple);
        if (error) break;
      }
    } else if (reply != Reply::dropped) {
      co_await boost::asio::async_write(*socket, boost::asio::buffer(wire(*state, reply)), tuple);
    }
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
  }

  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    while (true) {
      auto [error, accepted] = co_await state->acceptor.async_accept(tuple);
      if (error) break;
      auto socket = std::make_shared<tcp::socket>(std::move(accepted));
      state->open.push_back(socket);
      boost::asio::co_spawn(state->acceptor.get_executor(), serve(state, socket), boost::asio::detached);
    }
  }

  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

// `pattern` over and over, longer than any call of these tests goes.
std::vector<FailingServer::Reply> over_and_over(const std::vector<FailingServer::Reply>& pattern) {
  std::vector<FailingServer::Reply> script;
  while (script.size() < 40) script.insert(script.end(), pattern.begin(), pattern.end());
  return script;
}

// A call is tried at most max_retries + 1 times in all, however its failures mix: statuses worth
// another try, error events before any piece of the answer, dropped connections and time-outs
// count alike, and an answer that comes within the count is taken.
TEST(ProviderHttp, OneCountOfTriesForAModelCallWhateverItsFailures) {
  using enum FailingServer::Reply;
  struct Case {
    const char* name;
    bool streamed;
    int max_retries;
    std::optional<double> timeout;
    std::vector<FailingServer::Reply> script;
    int requests;
    std::string error;  // how the error begins; empty: the call answers "ok"
  };
  const std::string status_error = "OpenAI API error (status 500): Server trouble";
  const std::string event_error = "OpenAI answer stream error (status 500): Overloaded";
  const std::vector<Case> cases = {
      {"500 three times, then a dropped connection; 5 retries", false, 5, std::nullopt,
       over_and_over({status_500, status_500, status_500, dropped}), 6, status_error},
      {"500 three times, then a dropped connection; 3 retries", false, 3, std::nullopt,
       over_and_over({status_500, status_500, status_500, dropped}), 4,
       "Failed reading the response from "},
      {"500, then a dropped connection; 2 retries", false, 2, std::nullopt, over_and_over({status_500, dropped}), 3,
       status_error},
      {"500, then silence; 2 retries", false, 2, 0.3, over_and_over({status_500, silent}), 3, status_error},
      {"streamed: an error event, a dropped connection, 500; 3 retries", true, 3, std::nullopt,
       over_and_over({error_event, dropped, status_500}), 4, event_error},
      {"the answer at the last try", false, 2, std::nullopt, {status_500, dropped, answer}, 3, ""},
      {"streamed: the answer at the last try", true, 2, std::nullopt, {dropped, error_event, answer}, 3, ""},
      {"the answer one try too late", false, 2, std::nullopt, {status_500, dropped, status_500, answer}, 3,
       status_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::run_blocking([&]() -> host::Task<void> {
      FailingServer server(co_await boost::asio::this_coro::executor, c.script, c.streamed);
      auto invoker = build_lm_invoker("openai/gpt-4o", "sk-test",
                                      config_for(server.base_url() + "/v1", quick_retries(c.max_retries, c.timeout)));
      // (Built outside the co_await: GCC 12 destroys the temporaries of such an expression twice.)
      auto emitter = c.streamed ? EventRecorder::emitter(std::make_shared<EventRecorder>()) : nullptr;
      std::vector<Message> messages{Message::user("hi")};
      std::string response, error;
      try {
        response = (co_await host::wait_for(invoker->invoke(messages, emitter), 20.0)).response;
      } catch (const std::exception& e) {
        error = e.what();
      }
      server.stop();
      EXPECT_EQ(server.requests(), c.requests);
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
      EXPECT_EQ(error.empty(), c.error.empty()) << error;
      EXPECT_EQ(response, c.error.empty() ? "ok" : "");
    }());
  }
}

// A call of a service account's model asks for its token within the call: the token request's
// tries count in the call's one count, and the call's bound holds each of its waits.
TEST(ProviderHttp, AServiceAccountsTokenRequestIsTriedWithinItsCall) {
  using enum FailingServer::Reply;
  struct Case {
    const char* name;
    int max_retries;
    std::optional<double> timeout;
    std::vector<FailingServer::Reply> script;
    int requests;
    std::string error;  // how the error begins
  };
  const std::vector<Case> cases = {
      {"500 three times, then a dropped connection; 3 retries", 3, std::nullopt,
       over_and_over({status_500, status_500, status_500, dropped}), 4, "Failed reading the response from "},
      {"silent; 1 retry, 0.3 s a wait", 1, 0.3, over_and_over({silent}), 2,
       "Google OAuth did not answer within the timeout of 0.3 s"},
  };
  const testing::RsaKey rsa;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::run_blocking([&]() -> host::Task<void> {
      FailingServer tokens(co_await boost::asio::this_coro::executor, c.script, false);
      const host::JsonObject account{{"type", "service_account"}, {"client_email", "bot@project.iam"},
                                     {"private_key", rsa.private_pem()}, {"token_uri", tokens.base_url() + "/token"}};
      // No token comes, so the model's own endpoint is never asked.
      auto invoker = build_lm_invoker("google/gemini-2.5-flash", account,
                                      config_for(tokens.base_url(), quick_retries(c.max_retries, c.timeout)));
      std::vector<Message> messages{Message::user("hi")};
      std::string error;
      try {
        (void)co_await host::wait_for(invoker->invoke(messages), 20.0);
      } catch (const std::exception& e) {
        error = e.what();
      }
      tokens.stop();
      EXPECT_EQ(tokens.requests(), c.requests);
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    }());
  }
}

}  // namespace
}  // namespace tavren_inference::providers::http_tests
