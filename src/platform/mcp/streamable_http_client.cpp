#include "platform/mcp/streamable_http_client.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "host/errors.hpp"
#include "host/generator.hpp"
#include "host/json.hpp"
#include "host/logging.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "platform/mcp/protocol.hpp"
#include "platform/mcp/session_end.hpp"


namespace mcp {

namespace {

host::Logger& streamable_http_client_logger() {
  static host::Logger& l = host::get_logger("mcp.streamable_http_client");
  return l;
}

// How long the rest of a reply's event stream may take to end after the reply.
constexpr double kRestOfStreamSeconds = 1.0;

// The calls' own streams read on after their call was answered on another stream, at the most:
// each holds a connection, and a server may keep them all open and silent. Past it the oldest is
// closed; a silence past the read time-out closes one too, as does the transport's close.
constexpr std::size_t kStreamsReadPastTheirCalls = 32;

// A reply stream that ends before its reply is resumed from its last event id: after the wait
// its "retry" field asked for (this one when it gave none, the transport's time-out at the most,
// and never less than the least, so that a server asking for no wait does not have a client spin
// on it), and given up once this many resumptions in a row brought no new event.
constexpr double kResumeWaitSeconds = 1.0;
constexpr double kLeastResumeWaitSeconds = 0.1;
constexpr int kResumptionsWithoutNews = 3;

// Failures in a row of the server's own stream after which it is not taken up again.
constexpr int kServerStreamFailures = 2;

bool is_handshake(const host::JsonObject& message) {
  if (message_kind(message) != MessageKind::Request) return false;
  const host::Json* method = host::find(message, "method");
  return method && method->is_string() && method->as_string() == "initialize";
}


std::string answered_without_reply(std::string_view method) {
  return "the server answered '" + std::string(method) + "' without its reply";
}

std::string closed_before_reply(std::string_view method) {
  return "the server closed the reply stream of '" + std::string(method) + "' before its reply";
}

// Where a stream that ended is taken up again (a reply stream before its reply, the server's own
// stream): the last event id it gave, and the wait it asked for before a client comes back.
struct ResumePoint {
  std::optional<std::string> last_id;
  std::optional<int> retry_ms;

  // Takes what a stream's parser has seen; true when it brought an event id not seen before. An
  // id set empty leaves nothing to resume from.
  bool take(const net::SseParser& parser) {
    if (auto wait = parser.reconnection_time()) retry_ms = wait;
    const std::optional<std::string>& id = parser.last_event_id();
    if (!id || id == last_id) return false;
    last_id = id->empty() ? std::nullopt : id;
    return last_id.has_value();
  }
  double wait_seconds(double at_most) const {
    const double wait = retry_ms ? *retry_ms / 1000.0 : kResumeWaitSeconds;
    return std::max(kLeastResumeWaitSeconds, at_most > 0 ? std::min(wait, at_most) : wait);
  }
};

bool is_reply_to(const host::JsonObject& message, const host::Json& id) {
  MessageKind kind = message_kind(message);
  return (kind == MessageKind::Response || kind == MessageKind::Error) && id_key(message.at("id")) == id_key(id);
}

}  // namespace

struct StreamableHttpClient::Shared : std::enable_shared_from_this<StreamableHttpClient::Shared> {
  StreamableHttpParameters params;
  std::unique_ptr<net::HttpClient> client;
  std::optional<std::string> session_id;
  std::optional<std::string> protocol_version;
  std::shared_ptr<MessageQueue> queue = std::make_shared<MessageQueue>();
  std::function<void()> lost;
  host::TaskHandle<void> listener;
  bool closed = false;
  // Lost because the server took no connection: the DELETE of its session is kept at the close
  // without being tried, which would only wait for the connection to fail once more.
  bool unreachable = false;
  // The handshake as the session sent it, for a session opened anew when the server has ended
  // the one it had; while that is under way, `reopened` is the event the other calls wait on.
  std::optional<host::JsonObject> initialize_request;
  std::shared_ptr<host::AsyncEvent> reopened;
  int reopens = 0;
  // The tasks that read the calls' reply streams (read_reply_apart), by a number of their own:
  // a stream may outlast its call, and none outlasts the transport.
  std::map<std::uint64_t, host::TaskHandle<void>> readers;
  std::uint64_t next_reader = 0;

  // One request in flight, and what its reply stream came to: `settled` is set once its reply
  // has come (from whatever stream) or the reading of its own stream is through; the call waits
  // on it alone. The record is shared with that reading, which may outlast the call.
  struct Awaited {
    bool came = false;
    std::exception_ptr ended;     // that stream ended (or could not be resumed) without the reply
    std::exception_ptr failed;    // that reading failed: the stream fell silent, was cut, or closed
    host::AsyncEvent settled;
    // The request's own stream while it is read, and the number of the task that reads it (see
    // read_past_its_call); `past_its_call` once that stream is read on past the call.
    net::StreamedResponse* own_stream = nullptr;
    std::uint64_t reader = 0;
    bool past_its_call = false;
  };

  // The readers of streams read on past their call (their call answered on another stream),
  // oldest first.
  std::deque<std::uint64_t> read_past_their_calls;

  // The call of `reply` has been answered on another stream while its own is read: that stream,
  // which may bring other calls' replies, is read on, out of the pool (the room there is for
  // the calls), and the oldest of such streams is closed once there are too many.
  void read_past_its_call(Awaited& reply) {
    if (!reply.own_stream || reply.past_its_call) return;
    reply.past_its_call = true;
    reply.own_stream->leave_pool();
    read_past_their_calls.push_back(reply.reader);
    if (read_past_their_calls.size() <= kStreamsReadPastTheirCalls) return;
    const std::uint64_t oldest = read_past_their_calls.front();
    read_past_their_calls.pop_front();
    if (auto reader = readers.find(oldest); reader != readers.end()) reader->second.cancel();
  }

  // `reply`'s own stream, known to it while it is read.
  class OwnStream {
   public:
    OwnStream(Shared& shared, Awaited& reply, net::StreamedResponse& stream) : reply_(reply) {
      reply.own_stream = &stream;
      // The reply may have come elsewhere while this stream was opened (a resumption).
      if (reply.came) shared.read_past_its_call(reply);
    }
    OwnStream(const OwnStream&) = delete;
    OwnStream& operator=(const OwnStream&) = delete;
    ~OwnStream() { reply_.own_stream = nullptr; }

   private:
    Awaited& reply_;
  };

  // A server may put the reply to one request on another request's stream (one event queue per
  // session, or a resumption that replays the session's events): a call is answered once its
  // reply has been delivered, whatever stream brought it. `awaited` holds the requests in flight,
  // by id; `streams_read` counts the reply streams still read (or about to be resumed), which may
  // yet bring a reply; `news` is set, and replaced, whenever a reply comes or such a stream ends,
  // for the calls whose own stream has ended and that wait on the others.
  std::map<std::string, std::shared_ptr<Awaited>> awaited;
  int streams_read = 0;
  std::shared_ptr<host::AsyncEvent> news = std::make_shared<host::AsyncEvent>();

  void tell_news() { std::exchange(news, std::make_shared<host::AsyncEvent>())->set(); }

  // The request `id` in `awaited` until it is through.
  class AwaitedReply {
   public:
    AwaitedReply(Shared& shared, const host::Json& id)
        : shared_(shared), key_(id_key(id)), awaited_(std::make_shared<Awaited>()) {
      shared_.awaited.emplace(key_, awaited_);
    }
    AwaitedReply(const AwaitedReply&) = delete;
    AwaitedReply& operator=(const AwaitedReply&) = delete;
    ~AwaitedReply() {
      if (auto it = shared_.awaited.find(key_); it != shared_.awaited.end() && it->second == awaited_)
        shared_.awaited.erase(it);
    }
    bool came() const { return awaited_->came; }
    const std::shared_ptr<Awaited>& record() const { return awaited_; }

   private:
    Shared& shared_;
    std::string key_;
    std::shared_ptr<Awaited> awaited_;
  };

  // A reply stream counted in `streams_read` while it lives, or until it is let go.
  class StreamRead {
   public:
    explicit StreamRead(Shared& shared) : shared_(&shared) { ++shared.streams_read; }
    StreamRead(const StreamRead&) = delete;
    StreamRead& operator=(const StreamRead&) = delete;
    ~StreamRead() { let_go(); }
    void let_go() {
      if (!shared_) return;
      Shared& shared = *std::exchange(shared_, nullptr);
      --shared.streams_read;
      shared.tell_news();
    }

   private:
    Shared* shared_;
  };

  net::Headers headers_for(std::string_view accept) const {
    net::Headers h = params.headers;
    net::set_header(h, "Accept", std::string(accept));
    if (session_id) net::set_header(h, std::string(SESSION_HEADER), *session_id);
    if (protocol_version) net::set_header(h, std::string(VERSION_HEADER), *protocol_version);
    return h;
  }

  // The headers of every POST, built again only when the session id or revision changes.
  const net::Headers& post_headers() {
    if (!post_headers_) {
      post_headers_ = headers_for("application/json, text/event-stream");
      net::set_header(*post_headers_, "Content-Type", "application/json");
    }
    return *post_headers_;
  }
  std::optional<net::Headers> post_headers_;

  // The revision the reply to a handshake names for the later requests.
  static std::optional<std::string> version_of(const host::JsonObject& initialize_reply) {
    if (const host::Json* result = host::find(initialize_reply, "result"); result && result->is_object())
      if (const host::Json* v = host::find(result->as_object(), "protocolVersion"); v && v->is_string())
        return std::string(v->as_string());
    return std::nullopt;
  }

  void deliver_version_of(const host::JsonObject& initialize_reply) {
    if (auto version = version_of(initialize_reply)) {
      protocol_version = std::move(version);
      post_headers_.reset();
    }
  }

  // `on_its_own_stream`: the message is the reply to the request whose stream brought it.
  void deliver(host::JsonObject message, bool initialize_reply, bool on_its_own_stream = false) {
    if (initialize_reply) deliver_version_of(message);
    note_reply(message, on_its_own_stream);
    queue->push(std::move(message));
  }

  // A reply to a request in flight has come: its call is answered, whatever stream it waits on.
  void note_reply(const host::JsonObject& message, bool on_its_own_stream) {
    const MessageKind kind = message_kind(message);
    if (kind != MessageKind::Response && kind != MessageKind::Error) return;
    auto it = awaited.find(id_key(message.at("id")));
    if (it == awaited.end() || it->second->came) return;
    it->second->came = true;
    it->second->settled.set();
    if (!on_its_own_stream) read_past_its_call(*it->second);
    tell_news();
  }

  // Waits until the reply has come, or until no reply stream that might bring it is read any more.
  host::Task<void> reply_comes_while_streams_read(std::shared_ptr<Awaited> reply) {
    while (!reply->came && streams_read > 0) {
      const std::shared_ptr<host::AsyncEvent> next = news;
      co_await next->wait();
    }
  }

  // Waits `seconds` unless the reply comes on another stream first; true when it has come.
  static host::Task<bool> reply_comes_within(std::shared_ptr<Awaited> reply, double seconds) {
    try {
      co_await host::wait_for(reply->settled.wait(), seconds);
    } catch (const host::TimeoutError&) {
    }
    co_return reply->came;
  }

  // Delivers the messages of one event; true when the reply to `request_id` is among them.
  bool deliver_event(const net::SseEvent& event, const host::Json* request_id, bool initialize) {
    if (event.event != "message" || event.data.empty()) return false;
    std::vector<host::JsonObject> messages;
    try {
      messages = parse_messages(event.data);
    } catch (const std::exception& e) {
      streamable_http_client_logger().warning("Skipping an event that is not JSON-RPC: {}", e.what());
      return false;
    }
    bool answered = false;
    for (auto& m : messages) {
      const bool reply = request_id && is_reply_to(m, *request_id);
      answered = answered || reply;
      deliver(std::move(m), initialize, reply);
    }
    return answered;
  }

  // A reply's event stream, read piece by piece: a call's reply is usually one piece, and a
  // generator per reply would cost more than the reply itself.
  struct ReplyStream {
    net::StreamedResponse response;
    net::SseParser parser;
    explicit ReplyStream(net::StreamedResponse r) : response(std::move(r)) {}
  };

  // Delivers the events of one piece of a reply stream; true when the reply to `request_id` was
  // among them. Events after the reply in the same piece are delivered too.
  bool deliver_piece(ReplyStream& stream, std::string_view piece, const host::Json* request_id, bool initialize) {
    bool answered = false;
    for (const auto& event : stream.parser.feed(piece)) answered = deliver_event(event, request_id, initialize) || answered;
    return answered;
  }

  // Delivers what is left of `stream`, up to its end.
  host::Task<void> read_to_end(ReplyStream& stream, bool initialize) {
    while (auto piece = co_await stream.response.next_chunk()) deliver_piece(stream, *piece, nullptr, initialize);
    if (auto last = stream.parser.finish()) deliver_event(*last, nullptr, initialize);
  }

  // The rest of a reply's stream once its reply was delivered: the server ends it right after the
  // reply, and reading to that end lets the connection go back to the pool. A stream kept open
  // longer is dropped, and its connection closed.
  host::Task<void> read_rest(ReplyStream& stream, bool initialize) {
    if (stream.response.complete()) {
      if (auto last = stream.parser.finish()) deliver_event(*last, nullptr, initialize);
      co_return;
    }
    try {
      co_await host::wait_for(read_to_end(stream, initialize), kRestOfStreamSeconds);
    } catch (const std::exception& e) {
      streamable_http_client_logger().debug("The rest of a reply's stream was not read: {}", e.what());
    }
  }

  // Reads `stream` until the reply to `request_id`; false when the stream ended first. Each wait
  // for more of it is bounded by the read time-out, which is said by name when it runs out.
  host::Task<bool> read_to_reply(ReplyStream& stream, const host::Json& request_id, std::string_view method,
                                 bool initialize) {
    try {
      while (auto piece = co_await stream.response.next_chunk())
        if (deliver_piece(stream, *piece, &request_id, initialize)) co_return true;
    } catch (const host::TimeoutError&) {
      throw host::TimeoutError(fmt::format("the server sent nothing on the reply stream of '{}' for {:g} s "
                                           "(sse_read_timeout)",
                                           method, params.sse_read_timeout),
                               std::current_exception());
    }
    if (auto last = stream.parser.finish()) co_return deliver_event(*last, &request_id, initialize);
    co_return false;
  }

  // Reads the reply to `request_id` from a reply's event stream, and the rest of that stream. A
  // server may end the stream before the reply (to shed a connection held long), or the
  // connection may break: once it has given an event id, the stream is resumed with a GET that
  // names the last id seen, and the reply comes there. The reply may also come on another stream,
  // which answers the call: the stream is then read to its end all the same. What it returns is
  // why a stream that cannot be resumed (no id to resume from, the resumption refused, or
  // resumptions that bring nothing) did not bring the reply; a stream silent past its read
  // time-out is raised.
  host::Task<std::exception_ptr> read_reply(net::StreamedResponse response, std::shared_ptr<Awaited> reply,
                                            const host::Json& request_id, std::string_view method, bool initialize) {
    const StreamRead counted(*this);
    ResumePoint from;
    int without_news = 0;
    while (true) {
      ReplyStream stream(std::move(response));
      const OwnStream own(*this, *reply, stream.response);
      std::exception_ptr broken;
      try {
        if (co_await read_to_reply(stream, request_id, method, initialize)) {
          co_await read_rest(stream, initialize);
          co_return nullptr;
        }
      } catch (const host::ConnectionError&) {
        broken = std::current_exception();
      }
      if (reply->came) co_return nullptr;
      const bool news = from.take(stream.parser);
      without_news = news ? 0 : without_news + 1;
      if (!from.last_id)
        co_return broken ? broken : std::make_exception_ptr(host::ConnectionError(closed_before_reply(method)));
      if (without_news >= kResumptionsWithoutNews)
        co_return std::make_exception_ptr(host::ConnectionError(
            closed_before_reply(method) + ", and " + std::to_string(kResumptionsWithoutNews) +
                " resumptions of it in a row brought nothing",
            broken));
      if (co_await reply_comes_within(reply, from.wait_seconds(params.timeout))) co_return nullptr;
      try {
        response = co_await resume(*from.last_id, method);
      } catch (const host::ConnectionError&) {
        co_return std::current_exception();
      }
    }
  }

  // The end of the task that reads a call's reply stream, however it comes (before the task ran
  // included): the call waiting on it learns what became of the stream.
  class ReaderEnd {
   public:
    ReaderEnd(std::shared_ptr<Shared> shared, std::uint64_t number, std::shared_ptr<Awaited> reply, std::string method)
        : shared_(std::move(shared)), number_(number), reply_(std::move(reply)), method_(std::move(method)) {}
    ReaderEnd(ReaderEnd&& other) noexcept = default;
    ReaderEnd& operator=(ReaderEnd&&) = delete;
    ~ReaderEnd() {
      if (!shared_) return;
      if (!reply_->came && !reply_->ended && !reply_->failed)
        reply_->failed = std::make_exception_ptr(
            host::ConnectionError(closed_before_reply(method_) + ": the transport is closed"));
      reply_->settled.set();
      shared_->readers.erase(number_);
      std::erase(shared_->read_past_their_calls, number_);
    }
    Shared& shared() const { return *shared_; }
    const std::shared_ptr<Awaited>& reply() const { return reply_; }
    const std::string& method() const { return method_; }

   private:
    std::shared_ptr<Shared> shared_;
    std::uint64_t number_;
    std::shared_ptr<Awaited> reply_;
    std::string method_;
  };

  // Runs read_reply in a task of its own, which the transport's close ends.
  static host::Task<void> read_reply_apart(ReaderEnd end, net::StreamedResponse response, host::Json request_id,
                                           bool initialize) {
    Awaited& reply = *end.reply();
    try {
      reply.ended = co_await end.shared().read_reply(std::move(response), end.reply(), request_id, end.method(), initialize);
    } catch (const host::CancelledError&) {
      // Said by the end.
    } catch (...) {
      reply.failed = std::current_exception();
      if (reply.came)
        streamable_http_client_logger().debug("A reply stream read past its reply ended: {}", host::describe(reply.failed));
    }
  }

  // Waits for the reply to a call answered with an event stream. The stream is read apart from
  // the call, which returns as soon as its reply has come, whatever stream brought it: the call's
  // own is read on, as it may bring other calls' replies. One that ends without the reply, with
  // nothing to resume from, fails the call once no other reply stream is read that might still
  // bring it.
  host::Task<void> await_reply(net::StreamedResponse response, const AwaitedReply& awaited_reply,
                               const host::Json& request_id, std::string_view method, bool initialize) {
    const std::shared_ptr<Awaited>& reply = awaited_reply.record();
    const std::uint64_t number = next_reader++;
    reply->reader = number;
    host::TaskHandle<void> reader = host::create_task(read_reply_apart(
        ReaderEnd(shared_from_this(), number, reply, std::string(method)), std::move(response), request_id, initialize));
    readers.emplace(number, reader);
    try {
      co_await reply->settled.wait();
    } catch (const host::CancelledError&) {
      reader.cancel();  // a call given up takes its stream with it
      throw;
    }
    if (reply->came) co_return;
    if (reply->failed) std::rethrow_exception(reply->failed);
    try {
      co_await reply_comes_while_streams_read(reply);
    } catch (const host::CancelledError&) {
      // The call has failed already, and for that reason: the server, which has dropped the
      // request, has nothing to cancel. Whether the cancellation was the end of the call's bound
      // (the call fails with its reason) or its caller's (it stays a cancellation), the session
      // tells.
      try {
        std::rethrow_exception(reply->ended);
      } catch (const std::exception& e) {
        throw DroppedRequestError(e.what(), reply->ended);
      }
    }
    if (!reply->came) std::rethrow_exception(reply->ended);
  }

  // The GET that takes up a reply stream after its event `last_id`.
  host::Task<net::StreamedResponse> resume(const std::string& last_id, std::string_view method) {
    if (closed) throw host::ConnectionError(closed_before_reply(method) + ", and the transport is closed");
    net::Request request;
    request.url = params.url;
    request.headers = headers_for("text/event-stream");
    net::set_header(request.headers, "Last-Event-ID", last_id);
    std::optional<net::StreamedResponse> response;
    try {
      response.emplace(co_await client->open_stream(std::move(request)));
    } catch (const host::OSError& e) {
      throw host::ConnectionError(closed_before_reply(method) + ", and resuming it failed: " + e.what(),
                                  std::current_exception());
    }
    if (!response->ok() || response->header("Content-Type").value_or("").find("text/event-stream") == std::string::npos)
      throw host::ConnectionError(closed_before_reply(method) + ", and refused to resume it (HTTP " +
                                  std::to_string(response->status()) + ")");
    co_return std::move(*response);
  }

  host::Task<void> post(host::JsonObject message) {
    if (closed) throw host::ConnectionError("The transport is closed");
    MessageKind kind = message_kind(message);
    std::string method(kind == MessageKind::Request || kind == MessageKind::Notification
                           ? host::as_string_view(message.at("method"))
                           : "");
    const bool initialize = is_handshake(message);
    std::optional<host::Json> request_id;
    if (kind == MessageKind::Request) request_id = message.at("id");
    // Awaited from before it goes out: another stream may bring the reply while this one opens.
    std::optional<AwaitedReply> reply;
    if (request_id) reply.emplace(*this, *request_id);

    if (initialize) initialize_request = message;

    std::optional<net::StreamedResponse> response;
    for (bool first_try = true;; first_try = false) {
      const std::optional<std::string> sent_under = session_id;
      response.emplace(co_await open_exchange(post_request(host::to_json_text(message)), method));
      if (response->status() != 404 || !sent_under || initialize) break;
      // The server has ended the session (it expired, or gave way to another): as the protocol
      // asks of a client, a new one is opened and the message sent once more.
      (void)co_await response->read_all();
      if (first_try && co_await reopen(*sent_under)) continue;
      lost();
      throw host::ConnectionError("Session terminated by the server");
    }
    {
      if (!response->ok()) {
        std::string body = co_await response->read_all();
        std::string text =
            "Server answered HTTP " + std::to_string(response->status()) + (body.empty() ? "" : ": " + body);
        if (gateway_says_not_up(response->status())) throw ServerUnavailableError(std::move(text));
        throw host::RuntimeError(std::move(text));
      }
      if (initialize) {
        if (auto id = response->header(SESSION_HEADER)) {
          session_id = *id;
          post_headers_.reset();
        }
        // The server is there: the sessions that could not be ended while it was not are ended now.
        end_kept_sessions_of(params.url);
      }
      // The handshake is complete: the server may start sending of its own accord.
      if (kind == MessageKind::Notification && method == "notifications/initialized") start_listening();
      if (!request_id) co_return;
      // A request taken with no stream of its own to wait on would wait for ever.
      if (response->status() == 202) throw host::ConnectionError(answered_without_reply(method) + " (HTTP 202)");
      std::string type = response->header("Content-Type").value_or("");
      if (type.find("text/event-stream") != std::string::npos) {
        co_await await_reply(std::move(*response), *reply, *request_id, method, initialize);
      } else if (type.find("application/json") != std::string::npos) {
        std::string body;
        try {
          body = co_await response->read_all();
        } catch (const host::TimeoutError&) {
          throw host::TimeoutError(fmt::format("the server sent nothing more of its answer to '{}' for {:g} s "
                                               "(sse_read_timeout)",
                                               method, params.sse_read_timeout),
                                   std::current_exception());
        }
        bool answered = false;
        for (auto& m : parse_messages(body)) {
          answered = answered || is_reply_to(m, *request_id);
          deliver(std::move(m), initialize);
        }
        if (!answered && !reply->came()) throw host::ConnectionError(answered_without_reply(method));
      } else {
        throw host::ConnectionError("Unexpected content type of a reply: " + type);
      }
    }
  }

  // Sends `request` (a message of `method`) and reads its answer's head. A time-out says which
  // bound ran out and what it waited for: the head is a read, bounded by `sse_read_timeout` (a
  // server may send it only once its tool is done), the rest by `timeout`.
  host::Task<net::StreamedResponse> open_exchange(net::Request request, std::string_view method) {
    try {
      co_return co_await client->open_stream(std::move(request));
    } catch (const net::TimeoutFailure& e) {
      if (e.failure_kind() == net::FailureKind::timed_out)
        throw net::TimeoutFailure(e.failure_kind(), fmt::format("the server sent no answer to '{}' for {:g} s "
                                                                "(sse_read_timeout)",
                                                                method, params.sse_read_timeout));
      throw net::TimeoutFailure(e.failure_kind(), fmt::format("{} within {:g} s (timeout)", e.what(), params.timeout));
    }
  }

  net::Request post_request(std::string body) {
    net::Request request;
    request.method = "POST";
    request.url = params.url;
    request.headers = post_headers();
    // Compact JSON without the Python-style number and text rules: any JSON will do on the wire,
    // and this writer is several times quicker.
    request.body = std::move(body);
    return request;
  }

  // Has a new session replace `stale`, the one the server answered 404 for; true once one is
  // open. Calls that find their session gone while this runs wait for it and go on in the new
  // session; one whose session was replaced already goes on at once.
  host::Task<bool> reopen(std::string stale) {
    if (auto under_way = reopened) {
      co_await under_way->wait();
      co_return session_id && *session_id != stale;
    }
    if (session_id != stale) co_return session_id.has_value();
    if (!initialize_request || closed) co_return false;
    auto done = std::make_shared<host::AsyncEvent>();
    reopened = done;
    bool opened = false;
    try {
      opened = co_await handshake_again();
    } catch (const host::CancelledError&) {
      reopened.reset();
      done->set();
      throw;
    } catch (const std::exception& e) {
      streamable_http_client_logger().debug("Opening a new session failed: {}", e.what());
    }
    reopened.reset();
    done->set();
    co_return opened;
  }

  // The handshake of the first session, under an id of its own (its reply is this transport's,
  // not the client session's), then the notification that ends it. Only then do the other calls
  // see the new session: none may reach it before its notification, and a handshake cancelled on
  // the way leaves the ended session's id, whose 404 opens a new session once more.
  host::Task<bool> handshake_again() {
    host::JsonObject request_message = *initialize_request;
    const host::Json id(std::string("reopen-") + std::to_string(++reopens));
    request_message["id"] = id;
    net::Request request;
    request.method = "POST";
    request.url = params.url;
    request.headers = params.headers;
    net::set_header(request.headers, "Accept", "application/json, text/event-stream");
    net::set_header(request.headers, "Content-Type", "application/json");
    request.body = host::to_json_text(request_message);
    auto response = co_await client->request(std::move(request));
    auto new_id = response.header(SESSION_HEADER);
    if (!response.ok() || !new_id) co_return false;
    std::vector<host::JsonObject> messages;
    if (response.header("Content-Type").value_or("").find("text/event-stream") != std::string::npos) {
      net::SseParser parser;
      auto events = parser.feed(response.body);
      if (auto last = parser.finish()) events.push_back(std::move(*last));
      for (const auto& event : events)
        if (event.event == "message" && !event.data.empty())
          for (auto& m : parse_messages(event.data)) messages.push_back(std::move(m));
    } else {
      messages = parse_messages(response.body);
    }
    std::optional<host::JsonObject> reply;
    for (auto& m : messages) {
      if (is_reply_to(m, id)) {
        reply = std::move(m);
      } else {
        deliver(std::move(m), false);
      }
    }
    if (!reply || !host::find(*reply, "result")) co_return false;
    std::optional<std::string> version = version_of(*reply);
    net::Request note = post_request(host::to_json_text(make_notification("notifications/initialized")));
    net::set_header(note.headers, std::string(SESSION_HEADER), *new_id);
    if (version) {
      net::set_header(note.headers, std::string(VERSION_HEADER), *version);
    } else {
      net::remove_header(note.headers, VERSION_HEADER);
    }
    auto noted = co_await client->request(std::move(note));
    if (!noted.ok()) co_return false;
    session_id = *new_id;
    protocol_version = std::move(version);
    post_headers_.reset();
    // The stream of the ended session ends with it; the new session gets its own.
    if (listener.valid() && listener.done()) {
      (void)listener.exception();
      listener = {};
      start_listening();
    }
    co_return true;
  }

  // Ends the reading of the reply streams, of calls in flight too: they fail, the transport closed.
  void stop_readers() {
    for (auto& [number, reader] : std::map(readers)) reader.cancel();
  }

  void start_listening() {
    if (listener.valid() || closed) return;
    listener = host::create_task(listen(shared_from_this()));
  }

  // The GET stream for messages the server starts itself, taken up again when it ends (a server
  // or a proxy may end an idle stream): after the wait its "retry" field asked for (1 s when it
  // gave none, 0.1 s at the least), with the id of its last event. Two failures in a row leave
  // it: GETs that open no stream (refused, an answer other than a stream, 405 from a server that
  // has none). A stream that opened counts as no failure however it ends, normally, broken off (a
  // proxy's cut) or silent past the read time-out: the server is there and may send on the next
  // one, where a reply to a call may come. A session opened anew (after a 404) gets a stream of
  // its own, from its start.
  static host::Task<void> listen(std::shared_ptr<Shared> self) {
    std::optional<std::string> listened;
    ResumePoint from;
    int failures = 0;
    while (!self->closed && self->session_id) {
      if (self->session_id != listened) {
        listened = self->session_id;
        from = {};
        failures = 0;
      }
      net::Request request;
      request.url = self->params.url;
      request.headers = self->headers_for("text/event-stream");
      if (from.last_id) net::set_header(request.headers, "Last-Event-ID", *from.last_id);
      bool opened = false;
      try {
        co_await self->read_server_stream(std::move(request), from, opened);
        failures = 0;
      } catch (const host::CancelledError&) {
        throw;
      } catch (const std::exception& e) {
        streamable_http_client_logger().debug("The server's stream ended: {}", e.what());
        if (opened) {
          failures = 0;
        } else if (++failures >= kServerStreamFailures) {
          streamable_http_client_logger().debug("The server's stream is given up after {} failures in a row", failures);
          co_return;
        }
      }
      co_await host::sleep(from.wait_seconds(0));
    }
  }

  // Reads one GET of the server's stream to its end, noting in `from` where it is to be taken up
  // and in `opened` whether the server answered with a stream.
  host::Task<void> read_server_stream(net::Request request, ResumePoint& from, bool& opened) {
    ReplyStream stream(co_await client->open_stream(std::move(request)));
    // Open as long as the session: the pool's room is for the calls, of this session and others.
    stream.response.leave_pool();
    if (!stream.response.ok())
      throw host::ConnectionError("the server answered the GET of its stream with HTTP " +
                                  std::to_string(stream.response.status()));
    if (stream.response.header("Content-Type").value_or("").find("text/event-stream") == std::string::npos)
      throw host::ConnectionError("the server answered the GET of its stream with no event stream");
    opened = true;
    while (auto piece = co_await stream.response.next_chunk()) {
      deliver_piece(stream, *piece, nullptr, false);
      (void)from.take(stream.parser);
    }
    if (auto last = stream.parser.finish()) deliver_event(*last, nullptr, false);
    (void)from.take(stream.parser);
  }
};

namespace {

class PostWriter final : public WriteStream {
 public:
  explicit PostWriter(std::shared_ptr<StreamableHttpClient::Shared> shared) : shared_(std::move(shared)) {}
  host::Task<void> send(host::JsonObject message) override {
    auto shared = shared_;
    // The handshake has no effect to repeat: a connection cut before any byte of its answer tells
    // that the server is not up yet, as one refused does.
    const bool handshake = is_handshake(message);
    try {
      co_await shared->post(std::move(message));
    } catch (const host::OSError& e) {
      // The session is gone when its server takes no connection any more: the owner must connect
      // afresh. A reply lost once the request went out (its connection broken under it) is that
      // request's failure alone: the calls beside it on other connections go on, and so does
      // the session.
      if (!(handshake ? server_not_heard(e) : could_not_connect(e))) throw;
      if (!shared->closed) {
        shared->unreachable = true;
        shared->lost();
      }
      throw ServerUnavailableError(e.what(), std::current_exception());
    }
  }

 private:
  std::shared_ptr<StreamableHttpClient::Shared> shared_;
};

}  // namespace

StreamableHttpClient::StreamableHttpClient(StreamableHttpParameters parameters) : shared_(std::make_shared<Shared>()) {
  shared_->params = std::move(parameters);
  net::RequestOptions options;
  // `timeout` bounds connecting, sending and the wait for a free connection; `sse_read_timeout`
  // every read, an answer's head among them: a server may send it only once its tool is done.
  options.timeout = shared_->params.timeout;
  options.read_timeout = shared_->params.sse_read_timeout;
  options.connect_timeout = shared_->params.timeout;
  shared_->client = std::make_unique<net::HttpClient>(options);
}

StreamableHttpClient::~StreamableHttpClient() {
  shared_->closed = true;
  if (shared_->listener.valid()) shared_->listener.cancel();
  shared_->stop_readers();
}

std::optional<std::string> StreamableHttpClient::session_id() const { return shared_->session_id; }

host::Task<TransportStreams> StreamableHttpClient::enter() {
  (void)net::parse_url(shared_->params.url);  // a malformed URL fails here, not at the first message
  shared_->lost = lost_marker();
  co_return TransportStreams{shared_->queue, std::make_shared<PostWriter>(shared_)};
}

host::Task<void> StreamableHttpClient::exit() {
  auto shared = shared_;
  if (shared->closed) co_return;
  shared->closed = true;
  if (shared->listener.valid() && !shared->listener.done()) {
    shared->listener.cancel();
    co_await shared->listener.state()->wait(false);
  }
  if (shared->listener.valid()) shared->listener.exception();
  shared->stop_readers();
  shared->queue->finish();
  // Also for a session given up as lost: a server still there would keep it for its idle time.
  if (shared->session_id && shared->params.terminate_on_close) {
    net::Request end = session_end(shared->params.url, shared->headers_for("application/json, text/event-stream"),
                                   shared->params.timeout);
    if (shared->unreachable) {
      keep_session_end(std::move(end));
    } else {
      co_await end_session(std::move(end));
    }
  }
}

std::unique_ptr<StreamableHttpClient> streamablehttp_client(StreamableHttpParameters parameters) {
  return std::make_unique<StreamableHttpClient>(std::move(parameters));
}

}  // namespace mcp
