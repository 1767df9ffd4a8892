#include "platform/mcp/sse_server.hpp"

#include <map>

#include "host/codec.hpp"
#include "host/generator.hpp"
#include "host/logging.hpp"
#include "net/http_server.hpp"
#include "platform/mcp/protocol.hpp"
#include "platform/mcp/streams.hpp"
#include "platform/mcp/work_in_progress.hpp"


namespace mcp {

namespace {

host::Logger& sse_server_logger() {
  static host::Logger& l = host::get_logger("mcp.sse_server");
  return l;
}

struct Connection {
  std::shared_ptr<MessageQueue> inbound = std::make_shared<MessageQueue>();
  std::shared_ptr<MessageQueue> outbound = std::make_shared<MessageQueue>();
  host::TaskHandle<void> session;
};

// The server's handler, with the requests it is answering counted, so that a stop can let them
// finish. Sessions hold it, so it lasts as long as the last of them.
class CountedHandler final : public RequestHandler {
 public:
  explicit CountedHandler(RequestHandler& inner) : inner_(inner) {}
  host::Task<host::JsonObject> handle_request(std::string_view method, const host::JsonObject& params) override {
    WorkInProgress::Token token = answering.begin();
    co_return co_await inner_.handle_request(method, params);
  }
  void handle_notification(std::string_view method, const host::JsonObject& params) override {
    inner_.handle_notification(method, params);
  }
  WorkInProgress answering;

 private:
  RequestHandler& inner_;
};

host::Task<void> serve_counted(std::shared_ptr<CountedHandler> handler, std::shared_ptr<ReadStream> read,
                               std::shared_ptr<WriteStream> write) {
  co_await serve_session(*handler, std::move(read), std::move(write));
}

}  // namespace

struct SseServer::State {
  std::shared_ptr<CountedHandler> handler;
  SseServerOptions options;
  std::map<std::string, std::shared_ptr<Connection>> connections;
  // The open streams, until what they carry is out.
  WorkInProgress streams;
  bool closed = false;

  void close() {
    closed = true;
    auto ended = std::move(connections);
    connections.clear();
    for (auto& [id, c] : ended) {
      c->inbound->finish();
      c->outbound->finish();
    }
  }

  // A stop lets the requests being answered finish (the server bounds the wait), then ends every
  // session and waits until their streams have carried the replies out.
  static host::Task<void> stop(std::weak_ptr<State> weak) {
    if (auto st = weak.lock()) co_await st->handler->answering.finished();
    if (auto st = weak.lock()) {
      st->close();
      co_await st->streams.finished();
    }
  }

  void end(const std::string& id) {
    auto it = connections.find(id);
    if (it == connections.end()) return;
    it->second->inbound->finish();
    connections.erase(it);
  }
};

SseServer::SseServer(RequestHandler& handler, SseServerOptions options) : state_(std::make_shared<State>()) {
  state_->handler = std::make_shared<CountedHandler>(handler);
  state_->options = std::move(options);
}

SseServer::~SseServer() { close(); }

void SseServer::close() { state_->close(); }

std::size_t SseServer::session_count() const { return state_->connections.size(); }

std::vector<net::Route> SseServer::routes() {
  std::weak_ptr<State> weak = state_;

  net::Handler open_stream = [weak](net::ServerRequest&) -> host::Task<net::ServerResponse> {
    auto st = weak.lock();
    if (!st || st->closed) co_return net::ServerResponse::text("Server is shutting down", 503);
    std::string id = host::uuid4_hex();
    auto c = std::make_shared<Connection>();
    c->session = host::create_task(serve_counted(st->handler, c->inbound, std::make_shared<QueueWriter>(c->outbound)));
    st->connections.emplace(id, c);
    sse_server_logger().debug("SSE session {} opened", id);
    std::string endpoint = st->options.message_path + "?session_id=" + id;
    auto events = host::make_generator<net::SseEvent>(
        [weak, id, c, endpoint, open = st->streams.begin()](host::Yield<net::SseEvent> yield) -> host::Task<> {
          // However the stream ends (the client left, the server closed), the session ends too.
          struct EndSession {
            std::weak_ptr<State> weak;
            std::string id;
            std::shared_ptr<Connection> c;
            ~EndSession() {
              c->inbound->finish();
              if (auto st = weak.lock()) st->end(id);
            }
          } end_session{weak, id, c};
          net::SseEvent event{"endpoint", endpoint, std::nullopt, std::nullopt};
          co_await yield(std::move(event));
          while (auto message = co_await c->outbound->receive()) {
            net::SseEvent event{"message", host::to_json_text(*message), std::nullopt, std::nullopt};
            co_await yield(std::move(event));
          }
        });
    co_return net::ServerResponse::sse(std::move(events));
  };

  net::Handler post_message = [weak](net::ServerRequest& request) -> host::Task<net::ServerResponse> {
    auto st = weak.lock();
    if (!st) co_return net::ServerResponse::text("Server is shutting down", 503);
    auto id = request.query.find("session_id");
    if (id == request.query.end() || id->second.empty())
      co_return net::ServerResponse::text("session_id is required", 400);
    auto it = st->connections.find(id->second);
    if (it == st->connections.end()) co_return net::ServerResponse::text("Could not find session", 404);
    std::vector<host::JsonObject> messages;
    try {
      messages = parse_messages(request.body);
    } catch (const std::exception&) {
      co_return net::ServerResponse::text("Could not parse message", 400);
    }
    for (auto& m : messages) it->second->inbound->push(std::move(m));
    co_return net::ServerResponse::text("Accepted", 202);
  };

  net::Route stream_route{"GET", state_->options.sse_path, std::move(open_stream)};
  stream_route.on_stop = [weak] { return State::stop(weak); };
  return {std::move(stream_route), net::Route{"POST", state_->options.message_path, std::move(post_message)}};
}

}  // namespace mcp
