#include "platform/mcp/sse_client.hpp"

#include "host/errors.hpp"
#include "host/generator.hpp"
#include "host/logging.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "platform/mcp/protocol.hpp"


namespace mcp {

namespace {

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
      : endpoint_(std::move(endpoint)), headers_(std::move(headers)), lost_(std::move(lost)) {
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
    }
    if (!response.ok())
      throw host::ConnectionError("Error posting message: HTTP " + std::to_string(response.status) +
                                  (response.body.empty() ? "" : ": " + response.body));
  }

 private:
  std::string endpoint_;
  net::Headers headers_;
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
    std::string endpoint = co_await host::wait_for(open(client, std::move(request), stream), params_.timeout);

    auto queue = std::make_shared<MessageQueue>();
    reader_ = host::create_task(read_events(stream, queue, lost_marker()));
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

  static host::Task<void> read_events(std::shared_ptr<Stream> stream, std::shared_ptr<MessageQueue> queue,
                                      std::function<void()> lost) {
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
