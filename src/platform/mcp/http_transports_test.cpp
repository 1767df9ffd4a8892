#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "host/logging.hpp"
#include "host/sync.hpp"
#include "net/connection_pool.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "platform/mcp/client_session.hpp"
#include "platform/mcp/sse_client.hpp"
#include "platform/mcp/sse_server.hpp"
#include "platform/mcp/streamable_http_client.hpp"
#include "platform/mcp/streamable_http_server.hpp"
#include "net/testing/async_test.hpp"
#include "platform/mcp/testing/async_test.hpp"
#include "platform/mcp/testing/client_sessions.hpp"
#include "platform/mcp/testing/tool_result_text.hpp"
#include "platform/mcp/testing/sample_server.hpp"


namespace mcp {
namespace {

using testing::error_of;
using testing::is_error;
using testing::run_async;

using testing::text_of;

// The sample server on a loopback port behind one of the two HTTP server ends.
template <class Endpoint, class Options>
struct Served {
  std::unique_ptr<FastMCP> app = testing::make_sample_server();
  net::HttpServer server{host::current_executor()};
  Endpoint endpoint;
  explicit Served(Options options = {}) : endpoint(*app, std::move(options)) {
    server.add_routes(endpoint.routes());
    server.listen("127.0.0.1", 0);
  }
  std::string url(const std::string& path) const { return server.base_url() + path; }
  host::Task<void> stop() {
    endpoint.close();
    co_await server.stop();
  }
};
using ServedSse = Served<SseServer, SseServerOptions>;
using ServedHttp = Served<StreamableHttpServer, StreamableHttpServerOptions>;

// The round every transport must carry: handshake, listing, a call, an error result, a read.
host::Task<void> exercise(ClientTransport& transport) {
  TransportStreams streams = co_await transport.enter();
  ClientSession session(streams.read, streams.write);
  co_await session.enter();
  InitializeResult init = co_await session.initialize();
  EXPECT_EQ(init.serverInfo.name, "sample");
  auto tools = co_await session.list_tools();
  EXPECT_EQ(tools.tools.size(), 5u);
  host::JsonObject args{{"message", "over the wire"}};
  auto echo = co_await session.call_tool("echo", args);
  EXPECT_EQ(text_of(echo), "Echo: over the wire");
  auto failed = co_await session.call_tool("fail", {});
  EXPECT_TRUE(failed.isError);
  auto read = co_await session.read_resource("test://greeting");
  EXPECT_EQ(std::get<TextResourceContents>(read.contents.at(0)).text, "Hello from the sample server");
  co_await session.exit();
  co_await transport.exit();
}

TEST(HttpTransports, SseRoundTrip) {
  run_async([]() -> host::Task<void> {
    ServedSse served;
    SseClientParameters p;
    p.url = served.url("/sse");
    auto transport = sse_client(p);
    co_await exercise(*transport);
    co_await served.stop();
  });
}

TEST(HttpTransports, StreamableHttpRoundTripWithEventStreamAndJsonReplies) {
  for (bool json_response : {false, true}) {
    run_async([json_response]() -> host::Task<void> {
      ServedHttp served(StreamableHttpServerOptions{.json_response = json_response});
      StreamableHttpParameters p;
      p.url = served.url("/mcp");
      auto transport = streamablehttp_client(p);
      const net::ConnectionPool& pool = net::ConnectionPool::of(host::current_executor());
      co_await exercise(*transport);
      // The requests share a kept-alive connection (the server's own stream holds another).
      EXPECT_LE(pool.stats().opened, 3u) << json_response;
      EXPECT_GE(pool.stats().reused, 3u) << json_response;
      // Closing the transport ended the session on the server.
      EXPECT_EQ(served.endpoint.session_count(), 0u) << json_response;
      co_await served.stop();
    });
  }
}

// Every request of a streamable-HTTP session carries the configured headers; after the
// handshake also the session id and the negotiated revision.
TEST(HttpTransports, CustomHeadersAndSessionHeadersGoWithEveryRequest) {
  run_async([]() -> host::Task<void> {
    auto app = testing::make_sample_server();
    StreamableHttpServer endpoint(*app);
    net::HttpServer server(host::current_executor());
    struct Seen {
      std::string method;
      std::optional<std::string> token, session, version;
    };
    auto seen = std::make_shared<std::vector<Seen>>();
    for (auto route : endpoint.routes()) {
      route.handler = [seen, inner = route.handler](net::ServerRequest& r) -> host::Task<net::ServerResponse> {
        seen->push_back({r.method, r.header("X-Api-Key"), r.header("Mcp-Session-Id"), r.header("MCP-Protocol-Version")});
        co_return co_await inner(r);
      };
      server.add_route(std::move(route));
    }
    server.listen("127.0.0.1", 0);
    StreamableHttpParameters p;
    p.url = server.base_url() + "/mcp";
    p.headers = {{"X-Api-Key", "k-123"}};
    auto transport = streamablehttp_client(p);
    co_await exercise(*transport);
    EXPECT_GE(seen->size(), 4u);
    if (seen->empty()) co_return;
    EXPECT_EQ(seen->front().method, "POST");
    EXPECT_FALSE(seen->front().session.has_value());  // the handshake opens the session
    bool deleted = false;
    for (const auto& s : *seen) {
      EXPECT_EQ(s.token, std::optional<std::string>("k-123")) << s.method;
      deleted = deleted || s.method == "DELETE";
    }
    EXPECT_TRUE(deleted);
    for (std::size_t i = 1; i < seen->size(); ++i) {
      EXPECT_TRUE((*seen)[i].session.has_value()) << i;
      EXPECT_EQ((*seen)[i].version, std::optional<std::string>(std::string(LATEST_PROTOCOL_VERSION))) << i;
    }
    endpoint.close();
    co_await server.stop();
  });
}

// A server may keep a reply's event stream open after the reply: the call answers at the reply,
// and the rest of the stream is read apart from it.
TEST(HttpTransports, ACallAnswersAtTheReplyWhenTheServerKeepsItsStreamOpen) {
  run_async([]() -> host::Task<void> {
    auto app = testing::make_sample_server();
    StreamableHttpServer endpoint(*app);
    net::HttpServer server(host::current_executor());
    for (auto route : endpoint.routes()) {
      route.handler = [inner = route.handler](net::ServerRequest& r) -> host::Task<net::ServerResponse> {
        net::ServerResponse response = co_await inner(r);
        if (!response.chunked_body) co_return response;
        // The inner stream's pieces, then the stream held open for a while before it ends.
        response.chunked_body = host::make_generator<std::string>(
            [body = std::move(*response.chunked_body)](host::Yield<std::string> yield) mutable -> host::Task<> {
              while (auto piece = co_await body.next()) co_await yield(std::move(*piece));
              co_await host::sleep(3.0);
            });
        co_return response;
      };
      server.add_route(std::move(route));
    }
    server.listen("127.0.0.1", 0);
    StreamableHttpParameters p;
    p.url = server.base_url() + "/mcp";
    auto transport = streamablehttp_client(p);
    TransportStreams streams = co_await transport->enter();
    ClientSession session(streams.read, streams.write);
    co_await session.enter();
    (void)co_await session.initialize();
    const auto started = std::chrono::steady_clock::now();
    host::JsonObject args{{"message", "now"}};
    auto echo = co_await session.call_tool("echo", args);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(text_of(echo), "Echo: now");
    EXPECT_LT(seconds, 0.5) << "the call waited for the rest of the stream";
    co_await session.exit();
    co_await transport->exit();
    endpoint.close();
    co_await server.stop();
  });
}

// The sample server's routes on `server`, but for the event streams that answer 'tools/call': each
// is given to `on_call`, with the answer it came in, for the answer to send in its place; a GET
// that resumes a stream (it names a Last-Event-ID) is answered by `on_resume`.
using CallStreamAnswer =
    std::function<host::Task<net::ServerResponse>(host::AsyncGenerator<std::string> own, net::ServerResponse answer)>;
void route_call_streams(net::HttpServer& server, StreamableHttpServer& endpoint,
                        std::function<net::ServerResponse(const std::string& last_id)> on_resume,
                        CallStreamAnswer on_call) {
  for (auto route : endpoint.routes()) {
    route.handler = [on_resume, on_call, inner = route.handler](net::ServerRequest& r) -> host::Task<net::ServerResponse> {
      if (r.method == "GET" && r.header("Last-Event-ID")) co_return on_resume(*r.header("Last-Event-ID"));
      net::ServerResponse response = co_await inner(r);
      if (r.method != "POST" || r.body.find("\"tools/call\"") == std::string::npos || !response.chunked_body)
        co_return response;
      auto own = std::move(*response.chunked_body);
      response.chunked_body.reset();
      co_return co_await on_call(std::move(own), std::move(response));
    };
    server.add_route(std::move(route));
  }
  server.listen("127.0.0.1", 0);
}

// A server may close a call's event stream before the reply, to shed connections it would hold
// long: once it has sent an event with an id (and, mostly, how long to wait), the client comes back
// with a GET that names the last id it saw, after that wait, and the reply comes on that stream. A
// stream that ends with no id to come back with, or whose resumption is refused, fails the call at
// once: no call waits for a stream that has ended.
TEST(HttpTransports, AReplyStreamClosedBeforeItsReplyIsResumedOrFailsTheCall) {
  struct Case {
    const char* what;
    std::string priming;  // what the call's stream carries before it is closed
    bool refuse_resumption = false;
    double waited = 0;  // seconds before the reply; none: the call fails
    bool broken = false;  // the connection breaks after the priming, not the stream's end
  };
  const std::string closed = "the server closed the reply stream of 'tools/call' before its reply";
  const std::vector<Case> cases{
      {"primed with an id and a wait, answered on the GET", "id: primed-7\nretry: 500\ndata:\n\n", false, 0.5},
      {"an id and a wait with no data, answered on the GET", "id: primed-7\nretry: 500\n\n", false, 0.5},
      {"primed, then its connection broken", "id: primed-7\nretry: 200\ndata:\n\n", false, 0.2, true},
      {"closed with no id", "data:\n\n"},
      {"resumption refused", "id: primed-7\nretry: 100\ndata:\n\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run_async([&c, &closed]() -> host::Task<void> {
      auto app = testing::make_sample_server();
      StreamableHttpServer endpoint(*app);
      net::HttpServer server(host::current_executor());
      struct Held {
        std::optional<host::AsyncGenerator<std::string>> rest;  // the call's own stream, held back
        std::vector<std::string> resumed_from;                  // Last-Event-ID of each GET
      };
      auto held = std::make_shared<Held>();
      route_call_streams(
          server, endpoint,
          [&c, held](const std::string& last_id) {
            held->resumed_from.push_back(last_id);
            if (c.refuse_resumption || !held->rest) return net::ServerResponse::text("", 405);
            auto rest = std::move(*held->rest);
            held->rest.reset();
            return net::ServerResponse::sse_text(std::move(rest));
          },
          [&c, held](host::AsyncGenerator<std::string> own, net::ServerResponse answer) -> host::Task<net::ServerResponse> {
            held->rest = std::move(own);
            answer.chunked_body = host::make_generator<std::string>(
                [priming = c.priming, broken = c.broken](host::Yield<std::string> yield) -> host::Task<> {
                  co_await yield(priming);
                  if (broken) throw host::RuntimeError("the stream breaks off");
                });
            co_return answer;
          });
      StreamableHttpParameters p;
      p.url = server.base_url() + "/mcp";
      auto open = co_await testing::open_client_session(streamablehttp_client(p));
      host::JsonObject args{{"message", "resumed"}};
      const auto started = std::chrono::steady_clock::now();
      std::optional<CallToolResult> echo;
      std::string message;
      try {
        // Bounded only so that a call that waits for ever fails the test instead of hanging it.
        echo = co_await host::wait_for(open.session->call_tool("echo", args), 10.0);
      } catch (const std::exception& e) {
        message = e.what();
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (c.waited > 0) {
        EXPECT_EQ(echo ? text_of(*echo) : message, "Echo: resumed");
        EXPECT_GE(seconds, c.waited * 0.9);
        EXPECT_LT(seconds, c.waited + 1.0);
        EXPECT_EQ(held->resumed_from, std::vector<std::string>{"primed-7"});
      } else {
        EXPECT_FALSE(echo.has_value());
        EXPECT_TRUE(message.starts_with(closed)) << message;
        EXPECT_LT(seconds, 1.0);
      }
      co_await open.close();
      held->rest.reset();  // the reply nobody came back for
      endpoint.close();
      co_await server.stop();
    });
  }
}

// A server may put the reply to one call on another call's stream (one event queue per session,
// or a resumption that replays the session's events). Two calls at once whose replies each come
// on the other's stream are both answered, whether their streams end with no id to resume from
// or their resumption is refused.
TEST(HttpTransports, CallsWhoseRepliesComeOnEachOthersStreamsAreAnswered) {
  struct Case {
    const char* what;
    std::string priming;  // what each call's stream carries before the other call's reply
  };
  const std::vector<Case> cases{
      {"streams with no id", ""},
      {"streams whose resumption is refused", "id: primed-1\nretry: 100\ndata:\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run_async([&c]() -> host::Task<void> {
      auto app = testing::make_sample_server();
      StreamableHttpServer endpoint(*app);
      net::HttpServer server(host::current_executor());
      struct Swap {
        std::vector<host::AsyncGenerator<std::string>> streams;  // each call's own, as they came
        host::AsyncEvent both_in;
      };
      auto swap = std::make_shared<Swap>();
      route_call_streams(
          server, endpoint, [](const std::string&) { return net::ServerResponse::text("", 405); },
          [&c, swap](host::AsyncGenerator<std::string> own, net::ServerResponse answer) -> host::Task<net::ServerResponse> {
            const std::size_t mine = swap->streams.size();
            swap->streams.push_back(std::move(own));
            if (swap->streams.size() == 2) swap->both_in.set();
            co_await swap->both_in.wait();
            answer.chunked_body = host::make_generator<std::string>(
                [priming = c.priming, other = std::move(swap->streams[1 - mine])](host::Yield<std::string> yield) mutable
                -> host::Task<> {
                  if (!priming.empty()) co_await yield(priming);
                  while (auto piece = co_await other.next()) co_await yield(std::move(*piece));
                });
            co_return answer;
          });
      StreamableHttpParameters p;
      p.url = server.base_url() + "/mcp";
      auto open = co_await testing::open_client_session(streamablehttp_client(p));
      std::vector<host::Task<std::string>> calls;
      for (const char* message : {"first", "second"}) {
        calls.push_back([](ClientSession& session, std::string message) -> host::Task<std::string> {
          host::JsonObject args{{"message", message}};
          try {
            // Bounded only so that a call that waits for ever fails the test instead of hanging it.
            co_return text_of(co_await host::wait_for(session.call_tool("echo", args), 10.0));
          } catch (const std::exception& e) {
            co_return e.what();
          }
        }(*open.session, message));
      }
      const std::vector<std::string> answers = co_await host::gather(std::move(calls));
      EXPECT_EQ(answers, (std::vector<std::string>{"Echo: first", "Echo: second"}));
      co_await open.close();
      endpoint.close();
      co_await server.stop();
    });
  }
}

double seconds_since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

constexpr double kShortTimeout = 0.2;  // the transport's `timeout`, shorter than the tool
constexpr double kToolSeconds = 0.8;

// A tool may run longer than the transport's `timeout`, which bounds connecting and sending, while
// nothing comes of its answer: the head of an answer in JSON (which a server sends once the tool is
// done) and an event stream's silence are bounded by `sse_read_timeout`, and a wait past it fails
// the call, saying which bound it was and what it waited for.
TEST(HttpTransports, AToolMayRunForAsLongAsTheReadTimeOutWhetherItsReplyIsJsonOrAStream) {
  struct Case {
    const char* what;
    bool json_response;
    double sse_read_timeout;
    std::string answer;  // the tool's text, or the start of the call's failure
  };
  const std::vector<Case> cases{
      {"a tool that outlasts the time-out", false, 3.0, "slept"},
      {"a silence past the read time-out", false, 0.4,
       "Transport timed out: the server sent nothing on the reply stream of 'tools/call' for 0.4 s (sse_read_timeout)"},
      {"a JSON reply that outlasts the time-out", true, 3.0, "slept"},
      {"a JSON reply's head past the read time-out", true, 0.4,
       "Transport timed out: the server sent no answer to 'tools/call' for 0.4 s (sse_read_timeout)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run_async([&c]() -> host::Task<void> {
      ServedHttp served(StreamableHttpServerOptions{.json_response = c.json_response});
      StreamableHttpParameters p;
      p.url = served.url("/mcp");
      p.timeout = kShortTimeout;
      p.sse_read_timeout = c.sse_read_timeout;
      auto open = co_await testing::open_client_session(streamablehttp_client(p));
      const auto started = std::chrono::steady_clock::now();
      std::string answer;
      host::JsonObject args{{"seconds", kToolSeconds}};
      try {
        answer = text_of(co_await open.session->call_tool("sleep", std::move(args)));
      } catch (const std::exception& e) {
        answer = e.what();
      }
      const double seconds = seconds_since(started);
      EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
      // Answered once the tool is done, or failed at the read time-out: not at `timeout`.
      const double expected = std::min(kToolSeconds, c.sse_read_timeout);
      EXPECT_GE(seconds, expected * 0.9);
      EXPECT_LT(seconds, expected + 0.5);
      co_await open.close();
      co_await served.stop();
    });
  }
}

// A call whose reply comes on another stream (another call's, or the session's own GET stream) is
// answered then, while its own stream stays open and silent: that stream is read on apart from it.
TEST(HttpTransports, ACallAnsweredOnAnotherStreamReturnsWhileItsOwnStaysSilent) {
  for (const bool on_get : {false, true}) {
    SCOPED_TRACE(on_get ? "on the session's GET stream" : "on another call's stream");
    run_async([on_get]() -> host::Task<void> {
      auto app = testing::make_sample_server();
      StreamableHttpServer endpoint(*app);
      net::HttpServer server(host::current_executor());
      struct Relay {
        int calls = 0;
        std::optional<host::AsyncGenerator<std::string>> first;  // the first call's own stream
        host::AsyncEvent first_in, release;
      };
      auto relay = std::make_shared<Relay>();
      // The pieces of the first call's own stream (its reply), then `rest`; held open until the
      // release.
      auto relayed = [relay](std::optional<host::AsyncGenerator<std::string>> rest) {
        return host::make_generator<std::string>(
            [relay, rest = std::move(rest)](host::Yield<std::string> yield) mutable -> host::Task<> {
              co_await relay->first_in.wait();
              auto first = std::move(*relay->first);
              while (auto piece = co_await first.next()) co_await yield(std::move(*piece));
              if (rest)
                while (auto piece = co_await rest->next()) co_await yield(std::move(*piece));
              co_await relay->release.wait();
            });
      };
      for (auto route : endpoint.routes()) {
        route.handler = [=, inner = route.handler](net::ServerRequest& r) -> host::Task<net::ServerResponse> {
          if (on_get && r.method == "GET") co_return net::ServerResponse::sse_text(relayed(std::nullopt));
          net::ServerResponse response = co_await inner(r);
          if (r.method != "POST" || r.body.find("\"tools/call\"") == std::string::npos || !response.chunked_body)
            co_return response;
          if (++relay->calls == 1) {
            relay->first = std::move(*response.chunked_body);
            relay->first_in.set();
            response.chunked_body = host::make_generator<std::string>([relay](host::Yield<std::string>) -> host::Task<> {
              co_await relay->release.wait();
            });
          } else {
            response.chunked_body = relayed(std::move(*response.chunked_body));
          }
          co_return response;
        };
        server.add_route(std::move(route));
      }
      server.listen("127.0.0.1", 0);
      StreamableHttpParameters p;
      p.url = server.base_url() + "/mcp";
      p.timeout = 1.0;
      auto open = co_await testing::open_client_session(streamablehttp_client(p));
      auto call = [](ClientSession& session, std::string message) -> host::Task<std::string> {
        host::JsonObject args{{"message", message}};
        try {
          // Bounded only so that a call that waits for ever fails the test instead of hanging it.
          co_return text_of(co_await host::wait_for(session.call_tool("echo", args), 5.0));
        } catch (const std::exception& e) {
          co_return e.what();
        }
      };
      auto first = host::create_task(call(*open.session, "first"));
      co_await host::wait_for(relay->first_in.wait(), 5.0);
      if (!on_get) {
        EXPECT_EQ(co_await call(*open.session, "second"), "Echo: second");
      }
      EXPECT_EQ(co_await first.result(), "Echo: first");
      EXPECT_FALSE(relay->release.is_set());
      relay->release.set();
      co_await open.close();
      endpoint.close();
      co_await server.stop();
    });
  }
}

// A call answered on another stream leaves its own stream open, read on apart from it. Such
// streams hold no room in the pool, which calls would otherwise wait for, and no more than 32 of
// them are read at once, the oldest closed first: against a server that answers every call on the
// session's GET stream and keeps each call's own stream open and silent, calls in a row are all
// answered, and the server holds no more than that many of their streams open.
TEST(HttpTransports, StreamsReadPastTheirCallsHoldNoRoomInThePoolAndAreBounded) {
  run_async([]() -> host::Task<void> {
    constexpr int kCalls = 100;
    constexpr int kReadPastTheirCalls = 32;
    auto app = testing::make_sample_server();
    StreamableHttpServer endpoint(*app);
    net::HttpServer server(host::current_executor());
    struct Relay {
      std::deque<host::AsyncGenerator<std::string>> replies;  // each call's reply, for the GET stream
      std::shared_ptr<host::AsyncEvent> more = std::make_shared<host::AsyncEvent>();
      int held = 0;  // calls' own streams held open and silent
      std::shared_ptr<host::AsyncEvent> fewer = std::make_shared<host::AsyncEvent>();
      host::AsyncEvent release;
    };
    auto relay = std::make_shared<Relay>();
    for (auto route : endpoint.routes()) {
      route.handler = [relay, inner = route.handler](net::ServerRequest& r) -> host::Task<net::ServerResponse> {
        if (r.method == "GET")
          co_return net::ServerResponse::sse_text(
              host::make_generator<std::string>([relay](host::Yield<std::string> yield) -> host::Task<> {
                while (true) {
                  while (relay->replies.empty()) {
                    const std::shared_ptr<host::AsyncEvent> more = relay->more;
                    co_await more->wait();
                  }
                  auto reply = std::move(relay->replies.front());
                  relay->replies.pop_front();
                  while (auto piece = co_await reply.next()) co_await yield(std::move(*piece));
                }
              }));
        net::ServerResponse response = co_await inner(r);
        if (r.method != "POST" || r.body.find("\"tools/call\"") == std::string::npos || !response.chunked_body)
          co_return response;
        relay->replies.push_back(std::move(*response.chunked_body));
        std::exchange(relay->more, std::make_shared<host::AsyncEvent>())->set();
        response.chunked_body = host::make_generator<std::string>([relay](host::Yield<std::string>) -> host::Task<> {
          struct Held {
            Relay& relay;
            explicit Held(Relay& r) : relay(r) { ++relay.held; }
            ~Held() {
              --relay.held;
              std::exchange(relay.fewer, std::make_shared<host::AsyncEvent>())->set();
            }
          } held(*relay);
          co_await relay->release.wait();
        });
        co_return response;
      };
      server.add_route(std::move(route));
    }
    server.listen("127.0.0.1", 0);
    StreamableHttpParameters p;
    p.url = server.base_url() + "/mcp";
    p.timeout = 1.0;
    auto open = co_await testing::open_client_session(streamablehttp_client(p));
    int answered = 0;
    for (int i = 0; i < kCalls; ++i) {
      host::JsonObject args{{"message", std::to_string(i)}};
      std::string answer;
      try {
        // Bounded only so that a call that waits for ever fails the test instead of hanging it.
        answer = text_of(co_await host::wait_for(open.session->call_tool("echo", std::move(args)), 10.0));
      } catch (const std::exception& e) {
        answer = e.what();
      }
      if (answer != "Echo: " + std::to_string(i)) {
        ADD_FAILURE() << "call " << i << ": " << answer;
        break;
      }
      ++answered;
    }
    EXPECT_EQ(answered, kCalls);
    EXPECT_EQ(net::ConnectionPool::of(host::current_executor()).stats().busy, 0u);
    // The server sees the streams the transport has closed go.
    const auto few_enough = [](std::shared_ptr<Relay> relay, int most) -> host::Task<void> {
      while (relay->held > most) {
        const std::shared_ptr<host::AsyncEvent> fewer = relay->fewer;
        co_await fewer->wait();
      }
    };
    EXPECT_FALSE(co_await error_of(host::wait_for(few_enough(relay, kReadPastTheirCalls), 10.0)))
        << relay->held << " streams held";
    relay->release.set();
    co_await open.close();
    endpoint.close();
    co_await server.stop();
  });
}

// Sets `seen` once a record whose message holds `text` is logged.
class LineSeen final : public host::Handler {
 public:
  explicit LineSeen(std::string text) : host::Handler(host::LogLevel::DEBUG), text_(std::move(text)) {}
  host::AsyncEvent seen;

 protected:
  void emit(host::LogRecord& record) override {
    if (record.get_message().find(text_) != std::string::npos) seen.set();
  }

 private:
  std::string text_;
};

// The session's GET stream is taken up again when it ends: after the wait its server's "retry"
// field asked for (1 s when it gave none), with the id of its last event; a stream that opened
// counts as no failure, whether it ended or broke off, and two failures in a row (answers other
// than a stream) leave it.
TEST(HttpTransports, TheSessionsGetStreamIsTakenUpAgainWhenItEnds) {
  struct Answer {
    int status = 200;
    std::string events;  // what a stream carries
    bool breaks = false;  // broken off after them rather than ended
  };
  struct Case {
    const char* what;
    std::vector<Answer> answers;  // to the GETs in turn
    std::vector<std::string> last_ids;  // the Last-Event-ID of each GET ("" for none)
    std::vector<double> waits;  // the least time before each GET after the first
  };
  const std::vector<Case> cases{
      {"refused: tried once more after a second, then left", {{405}, {405}, {405}}, {"", ""}, {0.9}},
      {"ended normally, again and again, then refused twice",
       {{200, "id: a\nretry: 100\ndata:\n\n"}, {200, "id: b\n\n"}, {200, ""}, {405}, {405}},
       {"", "a", "b", "b", "b"},
       {0.1, 0.1, 0.1, 0.1}},
      {"a failure, a normal end that resets the count, two failures",
       {{500}, {200, "id: c\nretry: 50\ndata:\n\n"}, {500}, {500}},
       {"", "", "c", "c"},
       {0.9, 0.05, 0.05}},
      {"broken off twice, which counts as no failure, then refused twice",
       {{200, "id: d\n\n", true}, {200, "id: e\n\n", true}, {405}, {405}},
       {"", "d", "e", "e"},
       {0.9, 0.9, 0.9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run_async([&c]() -> host::Task<void> {
      host::Logger& logger = host::get_logger("mcp.streamable_http_client");
      const int level = logger.level();
      const bool propagates = logger.propagate();
      logger.set_level(host::LogLevel::DEBUG);
      logger.set_propagate(false);
      auto given_up = std::make_shared<LineSeen>("The server's stream is given up");
      logger.add_handler(given_up);
      auto app = testing::make_sample_server();
      StreamableHttpServer endpoint(*app);
      net::HttpServer server(host::current_executor());
      struct Get {
        std::chrono::steady_clock::time_point at;
        std::string last_id;
      };
      auto gets = std::make_shared<std::vector<Get>>();
      for (auto route : endpoint.routes()) {
        if (route.method == "GET") {
          route.handler = [&c, gets](net::ServerRequest& r) -> host::Task<net::ServerResponse> {
            const std::size_t n = gets->size();
            gets->push_back({std::chrono::steady_clock::now(), r.header("Last-Event-ID").value_or("")});
            const Answer answer = n < c.answers.size() ? c.answers[n] : Answer{405};
            if (answer.status != 200) co_return net::ServerResponse::text("", answer.status);
            co_return net::ServerResponse::sse_text(
                host::make_generator<std::string>([answer](host::Yield<std::string> yield) -> host::Task<> {
                  if (!answer.events.empty()) co_await yield(answer.events);
                  if (answer.breaks) throw host::RuntimeError("the stream breaks off");
                }));
          };
        }
        server.add_route(std::move(route));
      }
      server.listen("127.0.0.1", 0);
      StreamableHttpParameters p;
      p.url = server.base_url() + "/mcp";
      auto open = co_await testing::open_client_session(streamablehttp_client(p));
      EXPECT_FALSE(co_await error_of(host::wait_for(given_up->seen.wait(), 10.0))) << "the stream was not given up";
      std::vector<std::string> last_ids;
      for (const Get& get : *gets) last_ids.push_back(get.last_id);
      EXPECT_EQ(last_ids, c.last_ids);
      for (std::size_t i = 0; i + 1 < gets->size() && i < c.waits.size(); ++i)
        EXPECT_GE(std::chrono::duration<double>((*gets)[i + 1].at - (*gets)[i].at).count(), c.waits[i]) << i;
      co_await open.close();
      logger.remove_handler(given_up);
      logger.set_level(level);
      logger.set_propagate(propagates);
      endpoint.close();
      co_await server.stop();
    });
  }
}

// A reply the server sends on its own stream after that stream ended and was taken up again
// answers its call: the server ends its stream after an event with an id, and routes the reply to
// the call to the GET that comes next, while the call's own stream stays open and silent.
TEST(HttpTransports, AReplySentOnTheServersStreamTakenUpAgainAnswersItsCall) {
  run_async([]() -> host::Task<void> {
    auto app = testing::make_sample_server();
    StreamableHttpServer endpoint(*app);
    net::HttpServer server(host::current_executor());
    struct Relay {
      std::vector<std::string> last_ids;  // the Last-Event-ID of each GET ("" for none)
      std::optional<host::AsyncGenerator<std::string>> reply;  // the call's reply, for the next GET
      host::AsyncEvent reply_in, release;
    };
    auto relay = std::make_shared<Relay>();
    for (auto route : endpoint.routes()) {
      route.handler = [relay, inner = route.handler](net::ServerRequest& r) -> host::Task<net::ServerResponse> {
        if (r.method == "GET") {
          relay->last_ids.push_back(r.header("Last-Event-ID").value_or(""));
          const bool first = relay->last_ids.size() == 1;
          co_return net::ServerResponse::sse_text(
              host::make_generator<std::string>([relay, first](host::Yield<std::string> yield) -> host::Task<> {
                if (first) {
                  co_await yield("id: get-1\nretry: 100\ndata:\n\n");
                  co_return;  // ended, as a proxy cutting an idle stream would
                }
                co_await relay->reply_in.wait();
                auto reply = std::move(*relay->reply);
                while (auto piece = co_await reply.next()) co_await yield(std::move(*piece));
                co_await relay->release.wait();
              }));
        }
        net::ServerResponse response = co_await inner(r);
        if (r.method != "POST" || r.body.find("\"tools/call\"") == std::string::npos || !response.chunked_body)
          co_return response;
        relay->reply = std::move(*response.chunked_body);
        relay->reply_in.set();
        response.chunked_body = host::make_generator<std::string>([relay](host::Yield<std::string>) -> host::Task<> {
          co_await relay->release.wait();
        });
        co_return response;
      };
      server.add_route(std::move(route));
    }
    server.listen("127.0.0.1", 0);
    StreamableHttpParameters p;
    p.url = server.base_url() + "/mcp";
    auto open = co_await testing::open_client_session(streamablehttp_client(p));
    host::JsonObject args{{"message", "on the stream taken up again"}};
    std::string answer;
    try {
      // Bounded only so that a call that waits for ever fails the test instead of hanging it.
      answer = text_of(co_await host::wait_for(open.session->call_tool("echo", std::move(args)), 5.0));
    } catch (const std::exception& e) {
      answer = e.what();
    }
    EXPECT_EQ(answer, "Echo: on the stream taken up again");
    EXPECT_EQ(relay->last_ids, (std::vector<std::string>{"", "get-1"}));
    relay->release.set();
    co_await open.close();
    endpoint.close();
    co_await server.stop();
  });
}

// The session's GET stream is kept through streams that open and then go silent past the read
// time-out or are cut, however many in a row: a reply the server then sends on the next one
// answers its call, whose own stream ended before its reply. Another call, held by its tool,
// keeps a reply stream read meanwhile (its server keeps it alive with comments), so that the
// first call waits for its reply on the other streams.
TEST(HttpTransports, AReplyOnTheServersStreamAfterStreamsWentSilentOrWereCutAnswersItsCall) {
  enum class End { silent, cut };
  struct Case {
    const char* what;
    std::vector<End> before_the_reply;  // how each GET before the one with the reply ends
  };
  const std::vector<Case> cases{
      {"silent past the read time-out twice", {End::silent, End::silent}},
      {"cut twice", {End::cut, End::cut}},
      {"silent, cut, silent", {End::silent, End::cut, End::silent}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run_async([&c]() -> host::Task<void> {
      struct Relay {
        std::vector<std::string> last_ids;  // the Last-Event-ID of each GET ("" for none)
        std::optional<host::AsyncGenerator<std::string>> reply;  // the echo's reply, for a GET
        host::AsyncEvent held, reply_in, release;
      };
      auto relay = std::make_shared<Relay>();
      auto app = testing::make_sample_server();
      app->tool("held", "Answers once the test lets it", host::JsonObject{{"type", "object"}},
                [relay](host::JsonObject) -> host::Task<CallToolResult> {
                  relay->held.set();
                  co_await relay->release.wait();
                  co_return CallToolResult::text("released");
                });
      StreamableHttpServer endpoint(*app);
      net::HttpServer server(host::current_executor());
      for (auto route : endpoint.routes()) {
        route.handler = [&c, relay, inner = route.handler](net::ServerRequest& r) -> host::Task<net::ServerResponse> {
          if (r.method == "GET") {
            const std::size_t n = relay->last_ids.size();
            relay->last_ids.push_back(r.header("Last-Event-ID").value_or(""));
            const std::optional<End> end = n < c.before_the_reply.size() ? std::optional(c.before_the_reply[n]) : std::nullopt;
            co_return net::ServerResponse::sse_text(
                host::make_generator<std::string>([relay, end, n](host::Yield<std::string> yield) -> host::Task<> {
                  if (!end) {
                    co_await relay->reply_in.wait();
                    auto reply = std::move(*relay->reply);
                    while (auto piece = co_await reply.next()) co_await yield(std::move(*piece));
                  } else {
                    co_await yield("id: g" + std::to_string(n + 1) + "\nretry: 50\ndata:\n\n");
                    if (*end == End::cut) throw host::RuntimeError("cut by a proxy");
                  }
                  co_await relay->release.wait();
                }));
          }
          net::ServerResponse response = co_await inner(r);
          if (r.method != "POST" || !response.chunked_body) co_return response;
          if (r.body.find("\"held\"") != std::string::npos) {
            response.chunked_body = host::make_generator<std::string>([relay](host::Yield<std::string> yield) -> host::Task<> {
              while (!relay->release.is_set()) {
                co_await yield(": alive\n\n");
                co_await host::sleep(0.05);
              }
            });
          } else if (r.body.find("\"echo\"") != std::string::npos) {
            // The echo's own stream ends before its reply, with no event id to resume from.
            relay->reply = std::move(*response.chunked_body);
            relay->reply_in.set();
            response.chunked_body = host::make_generator<std::string>([](host::Yield<std::string> yield) -> host::Task<> {
              co_await yield("data:\n\n");
            });
          }
          co_return response;
        };
        server.add_route(std::move(route));
      }
      server.listen("127.0.0.1", 0);
      StreamableHttpParameters p;
      p.url = server.base_url() + "/mcp";
      p.sse_read_timeout = 0.3;
      auto open = co_await testing::open_client_session(streamablehttp_client(p));
      auto held = host::create_task(open.session->call_tool("held", {}));
      co_await host::wait_for(relay->held.wait(), 5.0);
      host::JsonObject args{{"message", "after the silences"}};
      std::string answer;
      try {
        answer = text_of(co_await open.session->call_tool("echo", std::move(args), 5.0));
      } catch (const std::exception& e) {
        answer = e.what();
      }
      EXPECT_EQ(answer, "Echo: after the silences");
      std::vector<std::string> expected_ids{""};
      for (std::size_t i = 1; i <= c.before_the_reply.size(); ++i) expected_ids.push_back("g" + std::to_string(i));
      relay->last_ids.resize(std::min(relay->last_ids.size(), expected_ids.size()));
      EXPECT_EQ(relay->last_ids, expected_ids);
      relay->release.set();
      (void)co_await error_of(held.result());
      co_await open.close();
      endpoint.close();
      co_await server.stop();
    });
  }
}

// A call whose own stream ends before its reply, with nothing to resume from, waits while the
// session's other reply streams are read, for its reply may come there. Its own bound ending
// that wait fails it with its stream's reason; its caller's cancellation stays a cancellation
// (the caller's run must stop, not go on with an error). Either way the server, which has dropped
// the request already, is sent no cancellation of it.
TEST(HttpTransports, ACallWhoseStreamEndedFailsWithThatReasonAtItsBoundAndStaysCancelledByItsCaller) {
  struct Case {
    const char* what;
    std::optional<double> own_bound;  // the session's bound of the call
    std::optional<double> caller;     // the caller's own wait, which cancels the call at its end
    std::string failure;
  };
  const std::string reason = "the server closed the reply stream of 'tools/call' before its reply";
  const std::vector<Case> cases{
      {"the call's own bound ends the wait", 0.3, std::nullopt, reason},
      {"its caller cancels it, the call unbounded", std::nullopt, 0.3, "Timed out after 0.3 s"},
      {"its caller cancels it within the call's longer bound", 30.0, 0.3, "Timed out after 0.3 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run_async([&c]() -> host::Task<void> {
      auto app = testing::make_sample_server();
      struct Watch {
        host::AsyncEvent held, release;
        int cancellations = 0;
      };
      auto watch = std::make_shared<Watch>();
      app->tool("held", "Answers once the test lets it", host::JsonObject{{"type", "object"}},
                [watch](host::JsonObject) -> host::Task<CallToolResult> {
                  watch->held.set();
                  co_await watch->release.wait();
                  co_return CallToolResult::text("released");
                });
      StreamableHttpServer endpoint(*app);
      net::HttpServer server(host::current_executor());
      for (auto route : endpoint.routes()) {
        route.handler = [watch, inner = route.handler](net::ServerRequest& r) -> host::Task<net::ServerResponse> {
          if (r.body.find("notifications/cancelled") != std::string::npos) ++watch->cancellations;
          net::ServerResponse response = co_await inner(r);
          if (r.body.find("\"echo\"") == std::string::npos || !response.chunked_body) co_return response;
          // The echo's stream ends before its reply, with no event id.
          response.chunked_body = host::make_generator<std::string>([](host::Yield<std::string> yield) -> host::Task<> {
            co_await yield("data:\n\n");
          });
          co_return response;
        };
        server.add_route(std::move(route));
      }
      server.listen("127.0.0.1", 0);
      StreamableHttpParameters p;
      p.url = server.base_url() + "/mcp";
      auto open = co_await testing::open_client_session(streamablehttp_client(p));
      auto held = host::create_task(open.session->call_tool("held", {}));
      co_await host::wait_for(watch->held.wait(), 5.0);
      const auto started = std::chrono::steady_clock::now();
      std::string message;
      try {
        host::JsonObject args{{"message", "dropped"}};
        if (c.caller)
          co_await host::wait_for(open.session->call_tool("echo", args, c.own_bound), *c.caller);
        else
          co_await open.session->call_tool("echo", args, c.own_bound);
      } catch (const std::exception& e) {
        message = e.what();
      }
      EXPECT_EQ(message, c.failure);
      EXPECT_GE(seconds_since(started), 0.27) << "the call waited for the other stream";
      watch->release.set();
      EXPECT_EQ(text_of(co_await host::wait_for(held.result(), 5.0)), "released");
      co_await open.close();
      EXPECT_EQ(watch->cancellations, 0);
      endpoint.close();
      co_await server.stop();
    });
  }
}

// A server that ends a call's stream after each event and resumes it rightly is followed for as
// long as the call's bound allows; one that asks for no wait at all ("retry: 0") is still come
// back to at a measured pace, not in a spin; and resumptions that bring no new event fail the call
// after as many GETs as its message counts.
TEST(HttpTransports, AResumedReplyStreamIsFollowedAtAFlooredPaceWhileItBringsNews) {
  constexpr double kLeastWait = 0.1;  // the least a client waits before it comes back
  struct Case {
    const char* what;
    int resumptions;  // GETs answered with one new event each, before the one with the reply
    bool news;        // whether each such GET brings an event id not seen before
    double bound;     // the call's own
    std::string failure;  // empty: the call is answered
  };
  const std::string closed = "the server closed the reply stream of 'tools/call' before its reply";
  const std::vector<Case> cases{
      {"resumed 5 times, then answered", 5, true, 10.0, ""},
      {"resumed for ever with retry 0", 1 << 30, true, 1.0, "Timed out"},
      {"resumptions that bring nothing", 1 << 30, false, 10.0,
       closed + ", and 3 resumptions of it in a row brought nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run_async([&c]() -> host::Task<void> {
      auto app = testing::make_sample_server();
      StreamableHttpServer endpoint(*app);
      net::HttpServer server(host::current_executor());
      struct Held {
        std::optional<host::AsyncGenerator<std::string>> rest;  // the call's own stream, held back
        int gets = 0;
      };
      auto held = std::make_shared<Held>();
      // A stream of one event, under the id e<id>, that asks for no wait before a resumption.
      auto one_event = [](int id) {
        return net::ServerResponse::sse_text(host::make_generator<std::string>([id](host::Yield<std::string> yield) -> host::Task<> {
          co_await yield("id: e" + std::to_string(id) + "\nretry: 0\ndata:\n\n");
        }));
      };
      route_call_streams(
          server, endpoint,
          [&c, held, one_event](const std::string&) {
            const int get = ++held->gets;
            if (get <= c.resumptions || !held->rest) return one_event(c.news ? get : 0);
            auto rest = std::move(*held->rest);
            held->rest.reset();
            return net::ServerResponse::sse_text(std::move(rest));
          },
          [held, one_event](host::AsyncGenerator<std::string> own, net::ServerResponse) -> host::Task<net::ServerResponse> {
            held->rest = std::move(own);
            co_return one_event(0);
          });
      StreamableHttpParameters p;
      p.url = server.base_url() + "/mcp";
      auto open = co_await testing::open_client_session(streamablehttp_client(p));
      host::JsonObject args{{"message", "followed"}};
      const auto started = std::chrono::steady_clock::now();
      std::string answer;
      try {
        answer = text_of(co_await host::wait_for(open.session->call_tool("echo", args), c.bound));
      } catch (const std::exception& e) {
        answer = e.what();
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (c.failure.empty()) {
        EXPECT_EQ(answer, "Echo: followed");
        EXPECT_EQ(held->gets, c.resumptions + 1);
      } else {
        EXPECT_NE(answer.find(c.failure), std::string::npos) << answer;
      }
      if (!c.news) {
        EXPECT_EQ(held->gets, 3);
      }
      // Each GET came after the least wait, and no sooner.
      EXPECT_LE(held->gets, static_cast<int>(seconds / kLeastWait) + 1);
      EXPECT_GE(seconds, held->gets * kLeastWait * 0.9);
      co_await open.close();
      held->rest.reset();  // the reply nobody came back for
      endpoint.close();
      co_await server.stop();
    });
  }
}

// A server that takes a call and answers it with no reply (202 Accepted, or a JSON body that holds
// none) will never answer it: the call fails at once instead of waiting for ever.
TEST(HttpTransports, ACallAnsweredWithoutItsReplyFailsAtOnce) {
  struct Case {
    const char* what;
    net::ServerResponse (*answer)();
  };
  const std::vector<Case> cases{
      {"202 Accepted", [] { return net::ServerResponse::text("", 202); }},
      {"a JSON body that holds no reply",
       [] { return net::ServerResponse::json(host::JsonObject{{"jsonrpc", "2.0"}, {"method", "notifications/x"}}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run_async([&c]() -> host::Task<void> {
      auto app = testing::make_sample_server();
      StreamableHttpServer endpoint(*app);
      net::HttpServer server(host::current_executor());
      for (auto route : endpoint.routes()) {
        route.handler = [&c, inner = route.handler](net::ServerRequest& r) -> host::Task<net::ServerResponse> {
          if (r.method == "POST" && r.body.find("\"tools/call\"") != std::string::npos) co_return c.answer();
          co_return co_await inner(r);
        };
        server.add_route(std::move(route));
      }
      server.listen("127.0.0.1", 0);
      StreamableHttpParameters p;
      p.url = server.base_url() + "/mcp";
      auto open = co_await testing::open_client_session(streamablehttp_client(p));
      host::JsonObject args{{"message", "unanswered"}};
      std::string message;
      try {
        // Bounded only so that a call that waits for ever fails the test instead of hanging it.
        co_await host::wait_for(open.session->call_tool("echo", args), 10.0);
      } catch (const std::exception& e) {
        message = e.what();
      }
      EXPECT_TRUE(message.starts_with("the server answered 'tools/call' without its reply")) << message;
      co_await open.close();
      endpoint.close();
      co_await server.stop();
    });
  }
}

// A server answers 404 for a session it has ended (expired, given way, deleted): the transport
// opens a new session with the same handshake and sends the message again, once. A server that
// refuses the new session too leaves the connection lost.
TEST(HttpTransports, AnEndedSessionIsOpenedAnewAndTheCallSentAgainOnce) {
  for (const bool refuse_every_session : {false, true}) {
    SCOPED_TRACE(refuse_every_session ? "every session refused" : "the session ended by another client");
    run_async([refuse_every_session]() -> host::Task<void> {
      auto app = testing::make_sample_server();
      StreamableHttpServer endpoint(*app);
      net::HttpServer server(host::current_executor());
      auto handshakes = std::make_shared<int>(0);
      auto refusing = std::make_shared<bool>(false);
      for (auto route : endpoint.routes()) {
        route.handler = [=, inner = route.handler](net::ServerRequest& r) -> host::Task<net::ServerResponse> {
          if (*refusing && r.header("Mcp-Session-Id")) co_return net::ServerResponse::text("", 404);
          if (r.body.find("\"initialize\"") != std::string::npos) ++*handshakes;
          co_return co_await inner(r);
        };
        server.add_route(std::move(route));
      }
      server.listen("127.0.0.1", 0);
      StreamableHttpParameters p;
      p.url = server.base_url() + "/mcp";
      auto open = co_await testing::open_client_session(streamablehttp_client(p));
      auto& transport = open.transport;
      ClientSession& session = *open.session;
      const std::optional<std::string> first = transport->session_id();
      EXPECT_TRUE(first.has_value());
      // Another client ends the session; the server then answers its id with 404.
      CO_EXPECT_EQ(co_await testing::delete_session(p.url, first.value_or("")), 200);
      *refusing = refuse_every_session;

      // Two calls find the session gone at once: one new session serves both.
      host::JsonObject args{{"message", "again"}};
      std::vector<host::Task<std::exception_ptr>> calls;
      for (int i = 0; i < 2; ++i) calls.push_back(error_of(session.call_tool("echo", args)));
      auto errors = co_await host::gather(std::move(calls));
      EXPECT_EQ(*handshakes, 2);
      for (const auto& error : errors) {
        std::string message;
        EXPECT_EQ(is_error<host::ConnectionError>(error, &message), refuse_every_session);
        if (refuse_every_session) {
          EXPECT_EQ(message, "Session terminated by the server");
        }
      }
      EXPECT_EQ(transport->is_lost(), refuse_every_session);
      if (!refuse_every_session) {
        EXPECT_NE(transport->session_id(), first);
        EXPECT_EQ(endpoint.session_count(), 1u);
        auto echo = co_await session.call_tool("echo", args);
        EXPECT_EQ(text_of(echo), "Echo: again");
      }
      co_await open.close();
      endpoint.close();
      co_await server.stop();
    });
  }
}

// A session opened after a 404 is used only once its "initialized" notification has gone
// through: a call that comes meanwhile waits for it; a re-handshake cancelled before then leaves
// the ended session's id in place, so that the next call opens a session properly.
TEST(HttpTransports, ASessionOpenedAnewIsUsedOnlyAfterItsInitializedNotification) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "the re-handshake cancelled" : "a call meanwhile");
    run_async([cancelled]() -> host::Task<void> {
      auto app = testing::make_sample_server();
      StreamableHttpServer endpoint(*app);
      net::HttpServer server(host::current_executor());
      struct Watch {
        std::set<std::string> initialized;   // sessions whose notification went through
        bool hold_next = false;              // hold the next notification until `release`
        host::AsyncEvent held, release;
        bool drop_held = false;              // the held one never reaches the session
        int calls = 0;
        host::AsyncEvent second_call;
        std::vector<std::string> too_early;  // requests in a session before its notification
      };
      auto watch = std::make_shared<Watch>();
      for (auto route : endpoint.routes()) {
        route.handler = [watch, inner = route.handler](net::ServerRequest& r) -> host::Task<net::ServerResponse> {
          const std::optional<std::string> id = r.header("Mcp-Session-Id");
          if (r.method == "POST" && id) {
            if (r.body.find("notifications/initialized") != std::string::npos) {
              if (std::exchange(watch->hold_next, false)) {
                watch->held.set();
                co_await watch->release.wait();
                if (watch->drop_held) co_return net::ServerResponse::text("", 202);
              }
              watch->initialized.insert(*id);
            } else {
              if (!watch->initialized.contains(*id)) watch->too_early.push_back(r.body);
              if (r.body.find("tools/call") != std::string::npos && ++watch->calls == 2) watch->second_call.set();
            }
          }
          co_return co_await inner(r);
        };
        server.add_route(std::move(route));
      }
      server.listen("127.0.0.1", 0);
      StreamableHttpParameters p;
      p.url = server.base_url() + "/mcp";
      auto open = co_await testing::open_client_session(streamablehttp_client(p));
      ClientSession& session = *open.session;
      const std::optional<std::string> first = open.transport->session_id();
      CO_EXPECT_EQ(co_await testing::delete_session(p.url, first.value_or("")), 200);

      // The first call finds the session gone and opens a new one, whose notification is held.
      watch->hold_next = true;
      host::JsonObject args{{"message", "again"}};
      auto reopening = host::create_task(session.call_tool("echo", args));
      co_await host::wait_for(watch->held.wait(), 10.0);
      if (cancelled) {
        reopening.cancel();
        (void)co_await testing::error_of(host::wait_for(reopening.state()->wait(false), 10.0));
        watch->drop_held = true;
        watch->release.set();
        auto echo = co_await host::wait_for(session.call_tool("echo", args), 10.0);
        EXPECT_EQ(text_of(echo), "Echo: again");
      } else {
        auto meanwhile = host::create_task(session.call_tool("echo", args));
        co_await host::wait_for(watch->second_call.wait(), 10.0);
        watch->release.set();
        for (auto* call : {&reopening, &meanwhile}) {
          auto echo = co_await host::wait_for(call->result(), 10.0);
          EXPECT_EQ(text_of(echo), "Echo: again");
        }
      }
      EXPECT_EQ(watch->too_early, std::vector<std::string>{});
      EXPECT_NE(open.transport->session_id(), first);
      co_await open.close();
      endpoint.close();
      co_await server.stop();
    });
  }
}

// A session's own event stream stays open as long as the session: it holds no room in the pool
// that the calls of other sessions wait for, whatever the pool's bounds.
TEST(HttpTransports, OpenEventStreamsLeaveRoomForTheCallsOfOtherSessions) {
  for (const bool sse : {false, true}) {
    SCOPED_TRACE(sse ? "SSE" : "streamable HTTP");
    run_async([sse]() -> host::Task<void> {
      net::ConnectionPool::of(host::current_executor()).set_limits({.max_per_origin = 2, .max_total = 2});
      auto app = testing::make_sample_server();
      SseServer sse_endpoint(*app);
      StreamableHttpServer http_endpoint(*app);
      net::HttpServer server(host::current_executor());
      auto streams_seen = std::make_shared<int>(0);
      auto two_streams = std::make_shared<host::AsyncEvent>();
      for (auto route : sse ? sse_endpoint.routes() : http_endpoint.routes()) {
        if (route.method == "GET") {
          route.handler = [=, inner = route.handler](net::ServerRequest& r) -> host::Task<net::ServerResponse> {
            if (++*streams_seen == 2) two_streams->set();
            co_return co_await inner(r);
          };
        }
        server.add_route(std::move(route));
      }
      server.listen("127.0.0.1", 0);
      std::vector<testing::OpenClientSession<ClientTransport>> open;
      auto open_one = [&]() -> host::Task<void> {
        std::unique_ptr<ClientTransport> transport;
        if (sse) {
          SseClientParameters p;
          p.url = server.base_url() + "/sse";
          p.timeout = 2;
          transport = sse_client(p);
        } else {
          StreamableHttpParameters p;
          p.url = server.base_url() + "/mcp";
          p.timeout = 2;
          transport = streamablehttp_client(p);
        }
        open.push_back(co_await testing::open_client_session(std::move(transport)));
      };
      for (int i = 0; i < 2; ++i) co_await open_one();
      co_await host::wait_for(two_streams->wait(), 10.0);
      co_await open_one();
      host::JsonObject args{{"message", "third"}};
      auto echo = co_await open.back().session->call_tool("echo", args);
      EXPECT_EQ(text_of(echo), "Echo: third");
      for (auto& one : open) co_await one.close();
      sse_endpoint.close();
      http_endpoint.close();
      co_await server.stop();
    });
  }
}

TEST(HttpTransports, StreamableHttpServerRefusesBadRequests) {
  run_async([]() -> host::Task<void> {
    ServedHttp served;
    net::HttpClient client;
    const std::string url = served.url("/mcp");
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const net::Headers both{{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
    struct Case {
      std::string name;
      std::string method;
      net::Headers headers;
      std::string body;
      int status;
    };
    std::vector<Case> cases = {
        {"json only accepted", "POST", {{"Accept", "application/json"}, {"Content-Type", "application/json"}}, ping, 406},
        {"not json", "POST", {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "text/plain"}}, ping, 415},
        {"malformed", "POST", both, "{", 400},
        {"no session", "POST", both, ping, 400},
        {"unknown session", "POST", [&] { auto h = both; h.emplace_back("Mcp-Session-Id", "nope"); return h; }(), ping, 404},
        {"foreign origin", "POST", [&] { auto h = both; h.emplace_back("Origin", "http://evil.example"); return h; }(), ping, 403},
        {"delete without session", "DELETE", {}, "", 400},
    };
    for (auto& c : cases) {
      net::Request request;
      request.method = c.method;
      request.url = url;
      request.headers = c.headers;
      request.body = c.body;
      auto response = co_await client.request(std::move(request));
      EXPECT_EQ(response.status, c.status) << c.name;
    }
    co_await served.stop();
  });
}

TEST(HttpTransports, SseClientRefusesAnEndpointOnAnotherOrigin) {
  run_async([]() -> host::Task<void> {
    net::HttpServer server(host::current_executor());
    server.add_route({"GET", "/sse", [](net::ServerRequest&) -> host::Task<net::ServerResponse> {
                        co_return net::ServerResponse::sse(host::make_generator<net::SseEvent>(
                            [](host::Yield<net::SseEvent> yield) -> host::Task<> {
                              net::SseEvent event{"endpoint", "http://127.0.0.2:1/messages/?session_id=SECRET", {}, {}};
                              co_await yield(std::move(event));
                              co_await host::sleep(5);
                            }));
                      }});
    server.listen("127.0.0.1", 0);
    SseClientParameters p;
    p.url = server.base_url() + "/sse";
    auto transport = sse_client(p);
    std::string message;
    auto error = co_await error_of(transport->enter());
    EXPECT_TRUE(is_error<host::ConnectionError>(error, &message));
    EXPECT_EQ(message, "Endpoint origin does not match connection origin: http://127.0.0.2:1/messages/?session_id=***");
    co_await transport->exit();
    co_await server.stop();
  });
}

// The SSE transport's bounds: the event stream's silence (`sse_read_timeout`), the wait for its
// endpoint and for the answer to each POST (`timeout`). A wait past its bound fails saying which
// bound ran out and what it waited for.
TEST(HttpTransports, SseTimeOutsSayWhichBoundRanOutAndWhatItWaitedFor) {
  enum class Held { reply, endpoint, post };
  struct Case {
    const char* what;
    Held held;
    double sse_read_timeout;
    std::string starts;  // the failure's text begins so, "URL" standing for the stream's address
    std::string ends;
  };
  const std::vector<Case> cases{
      {"a stream silent past the read time-out", Held::reply, 0.4,
       "Connection closed: the server sent nothing on the event stream of URL for 0.4 s (sse_read_timeout)", ""},
      {"no endpoint within the time-out", Held::endpoint, 5,
       "the server sent no endpoint event on the event stream of URL within 0.3 s (timeout)", ""},
      {"a POST unanswered within the time-out", Held::post, 5, "Transport timed out: Timed out reading the response from ",
       " within 0.3 s (timeout)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run_async([&c]() -> host::Task<void> {
      auto app = testing::make_sample_server();
      SseServer endpoint(*app);
      net::HttpServer server(host::current_executor());
      auto release = std::make_shared<host::AsyncEvent>();  // what the server holds back, let go at the end
      for (auto route : endpoint.routes()) {
        if (c.held == Held::endpoint && route.method == "GET") {
          route.handler = [release](net::ServerRequest&) -> host::Task<net::ServerResponse> {
            co_return net::ServerResponse::sse(host::make_generator<net::SseEvent>(
                [release](host::Yield<net::SseEvent>) -> host::Task<> { co_await release->wait(); }));
          };
        } else if (c.held == Held::post && route.method == "POST") {
          route.handler = [release, inner = route.handler](net::ServerRequest& r) -> host::Task<net::ServerResponse> {
            if (r.body.find("\"tools/call\"") != std::string::npos) co_await release->wait();
            co_return co_await inner(r);
          };
        }
        server.add_route(std::move(route));
      }
      server.listen("127.0.0.1", 0);
      SseClientParameters p;
      p.url = server.base_url() + "/sse";
      p.timeout = 0.3;
      p.sse_read_timeout = c.sse_read_timeout;
      std::string message;
      if (c.held == Held::endpoint) {
        auto transport = sse_client(p);
        std::exception_ptr error = co_await error_of(transport->enter());
        EXPECT_TRUE(is_error<host::TimeoutError>(error, &message));
        co_await transport->exit();
      } else {
        auto open = co_await testing::open_client_session(sse_client(p));
        host::JsonObject args{{"seconds", 0.8}};
        std::exception_ptr error = co_await error_of(open.session->call_tool("sleep", std::move(args)));
        EXPECT_TRUE(is_error<std::exception>(error, &message));
        co_await open.close();
      }
      std::string starts = c.starts;
      if (const std::size_t at = starts.find("URL"); at != std::string::npos) starts.replace(at, 3, p.url);
      EXPECT_TRUE(message.starts_with(starts)) << message;
      EXPECT_TRUE(message.ends_with(c.ends)) << message;
      release->set();
      endpoint.close();
      co_await server.stop();
    });
  }
}

}  // namespace
}  // namespace mcp
