// Tests only: a loopback provider that answers each request with the next scripted reply and
// keeps every request it received, so tests can check bodies and headers field by field.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "host/errors.hpp"
#include "host/generator.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "net/http_server.hpp"
#include "net/sse.hpp"
#include "platform/tavren_core/event_emitter.hpp"
#include "platform/tavren_inference/providers/openai_lm_invoker.hpp"

namespace tavren_inference::providers::testing {

class FakeProvider {
 public:
  using Reply = std::function<host::Task<net::ServerResponse>(const net::ServerRequest&)>;

  FakeProvider(host::Executor executor, std::string method_and_path)
      : server_(std::move(executor)), state_(std::make_shared<State>()) {
    const auto space = method_and_path.find(' ');
    server_.add_route({method_and_path.substr(0, space), method_and_path.substr(space + 1),
                       [state = state_](net::ServerRequest& request) -> host::Task<net::ServerResponse> {
                         state->requests.push_back(request);
                         if (state->replies.empty()) co_return net::ServerResponse::text("no reply scripted", 599);
                         Reply reply = std::move(state->replies.front());
                         state->replies.pop_front();
                         co_return co_await reply(request);
                       }});
    server_.listen("127.0.0.1", 0);
  }

  void reply(Reply reply) { state_->replies.push_back(std::move(reply)); }
  void reply_json(host::Json body, int status = 200) {
    reply([body = std::move(body), status](const net::ServerRequest&) -> host::Task<net::ServerResponse> {
      co_return net::ServerResponse::json(body, status);
    });
  }
  void reply_text(std::string body, int status) {
    reply([body = std::move(body), status](const net::ServerRequest&) -> host::Task<net::ServerResponse> {
      co_return net::ServerResponse::text(body, status, "application/json");
    });
  }
  // Answers `status` with the JSON text `body` and `headers` besides.
  void reply_status(int status, std::string body, net::Headers headers) {
    reply([status, body = std::move(body), headers = std::move(headers)](const net::ServerRequest&)
              -> host::Task<net::ServerResponse> {
      net::ServerResponse response = net::ServerResponse::text(body, status, "application/json");
      for (const auto& header : headers) response.headers.push_back(header);
      co_return response;
    });
  }
  // Server-sent events, one per data text.
  void reply_sse(std::vector<std::string> data, std::vector<std::string> names = {}) {
    reply([data = std::move(data), names = std::move(names)](const net::ServerRequest&) -> host::Task<net::ServerResponse> {
      co_return net::ServerResponse::sse(host::make_generator<net::SseEvent>(
          [data, names](host::Yield<net::SseEvent> yield) -> host::Task<> {
            for (std::size_t i = 0; i < data.size(); ++i) {
              net::SseEvent event;
              if (i < names.size()) event.event = names[i];
              event.data = data[i];
              co_await yield(std::move(event));
            }
          }));
    });
  }
  // Server-sent events, one per data text, and then the stream breaks off without its end, as
  // when the server fails or the connection drops in the middle of an answer; with `release`,
  // only once it is set (a test fixes where its client is when the answer breaks off).
  void reply_sse_cut(std::vector<std::string> data, std::shared_ptr<host::AsyncEvent> release = nullptr) {
    reply([data = std::move(data), release](const net::ServerRequest&) -> host::Task<net::ServerResponse> {
      co_return net::ServerResponse::sse(host::make_generator<net::SseEvent>(
          [data, release](host::Yield<net::SseEvent> yield) -> host::Task<> {
            for (const auto& text : data) {
              net::SseEvent event;
              event.data = text;
              co_await yield(std::move(event));
            }
            if (release) co_await release->wait();
            throw host::RuntimeError("the answer broke off");
          }));
    });
  }
  // Server-sent events, one per data text, `gap` seconds apart: an answer that takes its time
  // while it keeps coming.
  void reply_sse_spaced(std::vector<std::string> data, double gap) {
    reply([data = std::move(data), gap](const net::ServerRequest&) -> host::Task<net::ServerResponse> {
      co_return net::ServerResponse::sse(host::make_generator<net::SseEvent>(
          [data, gap](host::Yield<net::SseEvent> yield) -> host::Task<> {
            for (std::size_t i = 0; i < data.size(); ++i) {
              if (i > 0) co_await host::sleep(gap);
              net::SseEvent event;
              event.data = data[i];
              co_await yield(std::move(event));
            }
          }));
    });
  }
  // Server-sent events `before`, then nothing until `release` is set, then `after`. Without
  // `before` not even the response head comes until then: a service that does not answer.
  void reply_sse_held(std::vector<std::string> before, std::shared_ptr<host::AsyncEvent> release,
                      std::vector<std::string> after) {
    reply([before = std::move(before), release, after = std::move(after)](
              const net::ServerRequest&) -> host::Task<net::ServerResponse> {
      if (before.empty()) co_await release->wait();
      co_return net::ServerResponse::sse(host::make_generator<net::SseEvent>(
          [before, release, after](host::Yield<net::SseEvent> yield) -> host::Task<> {
            for (const auto* part : {&before, &after}) {
              if (part == &after) co_await release->wait();
              for (const auto& text : *part) {
                net::SseEvent event;
                event.data = text;
                co_await yield(std::move(event));
              }
            }
          }));
    });
  }
  // A stream that holds the connection with a keep-alive comment every `gap` seconds and never
  // sends an event, until the client leaves.
  void reply_sse_comments_only(double gap) {
    reply([gap](const net::ServerRequest&) -> host::Task<net::ServerResponse> {
      co_return net::ServerResponse::sse_text(host::make_generator<std::string>(
          [gap](host::Yield<std::string> yield) -> host::Task<> {
            while (true) {
              co_await yield(net::format_sse_comment("ping"));
              co_await host::sleep(gap);
            }
          }));
    });
  }
  // Answers after `seconds`.
  void reply_late(double seconds) {
    reply([seconds](const net::ServerRequest&) -> host::Task<net::ServerResponse> {
      co_await host::sleep(seconds);
      co_return net::ServerResponse::json(host::JsonObject{});
    });
  }

  std::string base_url() const { return server_.base_url(); }
  // An OpenAI invoker against this fake that tries each call once, with `key` (empty: none, so
  // that a call fails before any request, naming OPENAI_API_KEY).
  std::shared_ptr<OpenAILMInvoker> openai_invoker(std::string key) const {
    ChatCompletionsEndpoint endpoint;
    endpoint.url = base_url() + "/v1/chat/completions";
    endpoint.key = std::move(key);
    endpoint.key_variable = "OPENAI_API_KEY";
    LMInvokerConfig config;
    config.retry_config = tavren_core::RetryConfig{};
    config.retry_config->max_retries = 0;
    return std::make_shared<OpenAILMInvoker>(ModelId(ModelProvider::OPENAI, "gpt-4o"), std::move(endpoint),
                                             std::move(config));
  }
  const std::vector<net::ServerRequest>& requests() const { return state_->requests; }
  host::JsonObject body(std::size_t i) const { return host::parse_json_object(state_->requests.at(i).body); }
  host::Task<void> stop() { co_await server_.stop(); }

 private:
  struct State {
    std::deque<Reply> replies;
    std::vector<net::ServerRequest> requests;
  };
  net::HttpServer server_;
  std::shared_ptr<State> state_;
};

// A chat-completions answer streamed in `count` events of `size` characters each (a gateway that
// re-chunks, batched tokens): `texts` are the events' contents, `events` what reply_sse sends.
struct LargeContentStream {
  std::vector<std::string> texts;
  std::vector<std::string> events;
};
inline LargeContentStream large_content_stream(int count = 30, std::size_t size = 6 * 1024) {
  LargeContentStream stream;
  for (int i = 0; i < count; ++i) {
    stream.texts.emplace_back(size, static_cast<char>('a' + i % 26));
    stream.events.push_back(R"({"choices":[{"index":0,"delta":{"content":")" + stream.texts.back() +
                            R"("},"finish_reason":)" + (i == count - 1 ? R"("stop")" : "null") + "}]}");
  }
  stream.events.emplace_back("[DONE]");
  return stream;
}

// Keeps every event of a call; `emitter()` hands them to it.
class EventRecorder : public tavren_core::EventHandler {
 public:
  EventRecorder() : EventHandler("recorder") {}
  host::Task<> handle(const tavren_core::Event& event) override {
    events.push_back(event);
    co_return;
  }
  // The texts of the "response" events.
  std::vector<std::string> chunks() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.type == tavren_core::EventType::RESPONSE) out.emplace_back(e.value.as_string());
    return out;
  }
  // The "output_analytics" of the last data event; null when none came.
  host::Json output_analytics() const {
    for (auto e = events.rbegin(); e != events.rend(); ++e)
      if (e->type == tavren_core::EventType::DATA && e->value.is_object())
        if (const auto* analytics = e->value.as_object().if_contains("output_analytics")) return *analytics;
    return nullptr;
  }
  static std::shared_ptr<tavren_core::EventEmitter> emitter(const std::shared_ptr<EventRecorder>& recorder) {
    return std::make_shared<tavren_core::EventEmitter>(std::vector<std::shared_ptr<tavren_core::EventHandler>>{recorder});
  }
  std::vector<tavren_core::Event> events;
};

// Runs `body(fake)` on a fresh loop with a fake listening on `method_and_path`, then stops it.
// With `bound_seconds`, a body that has not ended by then is cancelled and fails with
// host::TimeoutError: a call that hangs fails its test instead of hanging it.
template <class F>
void with_fake(std::string method_and_path, F body, std::optional<double> bound_seconds = std::nullopt) {
  host::run_blocking([&]() -> host::Task<void> {
    FakeProvider fake(co_await boost::asio::this_coro::executor, method_and_path);
    std::exception_ptr failure;
    try {
      if (bound_seconds)
        co_await host::wait_for(body(fake), *bound_seconds);
      else
        co_await body(fake);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await fake.stop();
    if (failure) std::rethrow_exception(failure);
  }());
}

// The what() of the error `task` ends with; empty when it succeeds.
template <class T>
host::Task<std::string> error_of(host::Task<T> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  co_return std::string();
}

}  // namespace tavren_inference::providers::testing
