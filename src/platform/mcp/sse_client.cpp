#include "platform/mcp/sse_client.hpp"

#include <fmt/format.h>

#include "host/errors.hpp"
#include "host/generator.hpp"
#include "host/logging.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "platform/mcp/protocol.hpp"


namespace mcp {

namespace {

// A time-out of an exchange bounded by `timeout`, saying so.
std::string within_timeout(const std::exception& e, double timeout) {
  return fmt::format("{} within {:g} s (timeout)", e.what(), timeout);
}

host::Logger& sse_client_logger() {
  static host::Logger& l = host::get_logger("mcp.sse_client");
  return l;
}

struct Stream {
  std::optional<net::StreamedResponse> response;
  std::optional<host::AsyncGenerator<net::SseEvent>> events;
};

class SsePostWriter final : public WriteStream {
 public:
  SsePostWriter(std::string endpoint, net::Headers headers, double timeout, std::function<void()> lost)
      : endpoint_(std::move(endpoint)), headers_(std::move(headers)), timeout_(timeout), lost_(std::move(lost)) {
    net::RequestOptions options;
    options.timeout = timeout;
    options.connect_timeout = timeout;
    client_ = std::make_unique<net::HttpClient>(options);
  }

  host::Task<void> send(host::JsonObject message) override {
    net::Request request;
    request.method = "POST";
    request.url = endpoint_;
    request.headers = headers_;
    net::set_header(request.headers, "Content-Type", "application/json");
    request.body = host::to_json_text(message);
    net::Response response;
    try {
      response = co_await client_->request(std::move(request));
    } catch (const host::ConnectionError&) {
      lost_();
      throw;
    } catch (const net::TimeoutFailure& e) {
      throw net::TimeoutFailure(e.failure_kind(), within_timeout(e, timeout_));
    }
    if (!response.ok())
      throw host::ConnectionError("Error posting message: HTTP " + std::to_string(response.status) +
                                  (response.body.empty() ? "" : ": " + response.body));
  }

 private:
  std::string endpoint_;
  net::Headers headers_;
  double timeout_;
  std::function<void()> lost_;
  std::unique_ptr<net::HttpClient> client_;
};

class SseClient final : public ClientTransport {
 public:
  explicit SseClient(SseClientParameters p) : params_(std::move(p)) {}
  ~SseClient() override {
    if (reader_.valid()) reader_.cancel();
  }

  host::Task<TransportStreams> enter() override {
    net::RequestOptions options;
    options.timeout = params_.sse_read_timeout;
    options.connect_timeout = params_.timeout;
    net::HttpClient client(options);
    net::Request request;
    request.url = params_.url;
    request.headers = params_.headers;
    net::set_header(request.headers, "Accept", "text/event-stream");
    net::set_header(request.headers, "Cache-Control", "no-store");

    auto stream = std::make_shared<Stream>();
    std::string endpoint;
    try {
      endpoint = co_await host::wait_for(open(client, std::move(request), stream), params_.timeout);
    } catch (const net::TimeoutFailure& e) {
      throw net::TimeoutFailure(e.failure_kind(), within_timeout(e, params_.timeout));
    } catch (const host::TimeoutError&) {
      throw host::TimeoutError(fmt::format("the server sent no endpoint event on the event stream of {} within {:g} s "
                                           "(timeout)",
                                           net::redact_url(params_.url), params_.timeout),
                               std::current_exception());
    }

    auto queue = std::make_shared<MessageQueue>();
    reader_ = host::create_task(read_events(stream, queue, lost_marker(), silence_text()));
    queue_ = queue;
    co_return TransportStreams{queue, std::make_shared<SsePostWriter>(endpoint, params_.headers, params_.timeout,
                                                                      lost_marker())};
  }

  host::Task<void> exit() override {
    if (reader_.valid() && !reader_.done()) {
      reader_.cancel();
      co_await reader_.state()->wait(false);
    }
    if (reader_.valid()) reader_.exception();
    if (queue_) queue_->finish();
  }

 private:
  // Opens the stream and returns the endpoint it names.
  host::Task<std::string> open(net::HttpClient& client, net::Request request, std::shared_ptr<Stream> stream) {
    stream->response.emplace(co_await client.open_stream(std::move(request)));
    // Open as long as the session: the pool's room is for the POSTs, of this session and others.
    stream->response->leave_pool();
    if (!stream->response->ok())
      throw host::ConnectionError("SSE stream answered HTTP " + std::to_string(stream->response->status()));
    stream->events.emplace(stream->response->sse_events());
    while (auto event = co_await stream->events->next()) {
      if (event->event != "endpoint") continue;
      std::string endpoint = net::join_url(params_.url, event->data);
      if (net::parse_url(endpoint).origin() != net::parse_url(params_.url).origin())
        throw host::ConnectionError("Endpoint origin does not match connection origin: " + net::redact_url(endpoint));
      sse_client_logger().debug("SSE endpoint received");
      co_return endpoint;
    }
    throw host::ConnectionError("SSE stream ended before the endpoint event");
  }

  // What a stream silent past its read time-out fails with.
  std::string silence_text() const {
    return fmt::format("the server sent nothing on the event stream of {} for {:g} s (sse_read_timeout)",
                       net::redact_url(params_.url), params_.sse_read_timeout);
  }

  static host::Task<void> read_events(std::shared_ptr<Stream> stream, std::shared_ptr<MessageQueue> queue,
                                      std::function<void()> lost, std::string silence) {
    std::exception_ptr error;
    try {
      while (auto event = co_await stream->events->next()) {
        if (event->event != "message") continue;
        try {
          for (auto& m : parse_messages(event->data)) queue->push(std::move(m));
        } catch (const std::exception& e) {
          sse_client_logger().warning("Skipping an SSE message that is not JSON-RPC: {}", e.what());
        }
      }
    } catch (const host::CancelledError&) {
      queue->finish();
      throw;
    } catch (const host::TimeoutError&) {
      error = std::make_exception_ptr(host::TimeoutError(silence, std::current_exception()));
    } catch (const std::exception&) {
      error = std::current_exception();
    }
    queue->finish(error);
    lost();
  }

  SseClientParameters params_;
  host::TaskHandle<void> reader_;
  std::shared_ptr<MessageQueue> queue_;
};

}  // namespace

std::unique_ptr<ClientTransport> sse_client(SseClientParameters parameters) {
  return std::make_unique<SseClient>(std::move(parameters));
}

}  // namespace mcp
