// The client against scripted raw peers (exact bytes and timing) and against our own server.
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include "net/testing/async_test.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "net/http_server.hpp"
#include "net/testing/scripted_peer.hpp"
#include "net/testing/self_signed_cert.hpp"
#include "net/testing/http_test_helpers.hpp"

namespace net {
namespace {

using testing::seconds_since;

using testing::collect;
using testing::run;

using testing::ScriptedPeer;
using Step = ScriptedPeer::Step;
using Clock = std::chrono::steady_clock;

ScriptedPeer::Script answer(std::vector<Step> steps, bool close = true) { return {std::move(steps), close}; }

// The exact bytes of requests: repeated names kept together, the caller's framing headers
// dropped, Content-Length for a body or a method that always has one.
TEST(HttpClient, RequestsOnTheWire) {
  struct Case {
    Request request;
    std::string target;
    std::string wire;
    bool keeps_alive;
  };
  const std::vector<Case> cases = {
      {{.method = "GET"}, "/path?q=1",
       "GET /path?q=1 HTTP/1.1\r\nHost: h:1\r\nUser-Agent: tavren-agents\r\nAccept: */*\r\n\r\n", true},
      {{.method = "POST",
        .headers = {{"Accept", "application/json, text/event-stream"}, {"X-A", "1"}, {"Content-Length", "99"},
                    {"mcp-session-id", "s"}, {"x-a", "2"}, {"Transfer-Encoding", "chunked"},
                    {"Content-Type", "application/json"}},
        .body = "{\"a\":1}"},
       "/mcp",
       "POST /mcp HTTP/1.1\r\nHost: h:1\r\nUser-Agent: tavren-agents\r\n"
       "Accept: application/json, text/event-stream\r\nX-A: 1\r\nx-a: 2\r\nmcp-session-id: s\r\n"
       "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}",
       true},
      {{.method = "POST", .headers = {{"Connection", "keep-alive, Close"}}}, "/e",
       "POST /e HTTP/1.1\r\nHost: h:1\r\nUser-Agent: tavren-agents\r\nAccept: */*\r\n"
       "Connection: keep-alive, Close\r\nContent-Length: 0\r\n\r\n",
       false},
      {{.method = "delete", .headers = {{"host", "other:9"}, {"user-agent", "me"}}}, "/x",
       "delete /x HTTP/1.1\r\nAccept: */*\r\nhost: other:9\r\nuser-agent: me\r\n\r\n", true},
      {{.method = "PUT", .headers = {{"Connection", "keep-alive"}}}, "http://h:1/abs",
       "PUT http://h:1/abs HTTP/1.1\r\nHost: h:1\r\nUser-Agent: tavren-agents\r\nAccept: */*\r\n"
       "Connection: keep-alive\r\nContent-Length: 0\r\n\r\n",
       true},
      {{.method = "PATCH", .body = "body"}, "/p",
       "PATCH /p HTTP/1.1\r\nHost: h:1\r\nUser-Agent: tavren-agents\r\nAccept: */*\r\nContent-Length: 4\r\n\r\nbody",
       true},
      {{.method = "OPTIONS"}, "*",
       "OPTIONS * HTTP/1.1\r\nHost: h:1\r\nUser-Agent: tavren-agents\r\nAccept: */*\r\nContent-Length: 0\r\n\r\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.method + " " + c.target);
    EXPECT_EQ(request_wire(c.request, c.target, "h:1"), c.wire);
    EXPECT_EQ(keeps_alive(c.request.headers), c.keeps_alive);
  }
  EXPECT_THROW(request_wire({.method = "GET", .headers = {{"X", "a\r\nInjected: 1"}}}, "/", "h"), host::ValueError);
  EXPECT_THROW(request_wire({.method = "GE T"}, "/", "h"), host::ValueError);
}

TEST(HttpClient, ReadsEveryBodyFraming) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"content-length", {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\nx-a: 2\r\n\r\nhello"}}, "hello"},
      {"chunked in pieces",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"}, {"4;ext=1\r\ndefg\r\n", 0.02},
        {"0\r\nTrailer: x\r\n\r\n", 0.02}},
       "abcdefg"},
      {"until close", {{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of "}, {"it", 0.02}}, "all of it"},
      {"interim response first", {{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}}, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> host::Task<void> {
      auto executor = co_await boost::asio::this_coro::executor;
      ScriptedPeer peer(executor, answer(c.steps));
      Response response = co_await HttpClient().get(peer.url("/path?q=1"));
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.reason, "OK");
      EXPECT_EQ(response.body, c.body);
      EXPECT_EQ(response.url, peer.url("/path?q=1"));
      if (std::string(c.name) == "content-length") {
        EXPECT_EQ(response.header("x-A"), "1, 2");
      }
      EXPECT_NE(peer.requests().at(0).find("GET /path?q=1 HTTP/1.1\r\n"), std::string::npos);
      EXPECT_NE(peer.requests().at(0).find("Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"), std::string::npos);
    });
  }
}

TEST(HttpClient, StreamsSseNdjsonAndLinesAcrossAwkwardSplits) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto chunk = [](std::string_view text) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", text.size());
    return std::string(size) + std::string(text) + "\r\n";
  };
  run([&]() -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    ScriptedPeer sse(executor, answer({{head + chunk(": hello\r\n\r\nevent: a\r\ndata: 1\r")},
                                       {chunk("\ndata: 2\r\n\r"), 0.01},
                                       {chunk("\nid: 9\ndata: x\n\ndata: tail"), 0.01},
                                       {"0\r\n\r\n", 0.01}}));
    Request request_89_0{.url = sse.url("/events")};
    auto stream = co_await HttpClient().open_stream(std::move(request_89_0));
    EXPECT_EQ(stream.status(), 200);
    const auto events = co_await collect(stream.sse_events());
    const std::vector<SseEvent> expected = {{"a", "1\n2", std::nullopt, std::nullopt},
                                            {"message", "x", "9", std::nullopt},
                                            {"message", "tail", "9", std::nullopt}};
    EXPECT_EQ(events, expected);

    ScriptedPeer ndjson(executor, answer({{head + chunk("{\"n\":1}\n{\"n\"")}, {chunk(":2}\r\n\n[3]"), 0.01},
                                          {"0\r\n\r\n", 0.01}}));
    Request request_99_0{.url = ndjson.url()};
    auto values = co_await collect((co_await HttpClient().open_stream(std::move(request_99_0))).ndjson());
    CO_ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[1].as_object().at("n").as_int64(), 2);
    EXPECT_EQ(values[2].as_array().at(0).as_int64(), 3);

    ScriptedPeer lines(executor, answer({{"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\na\r\nb\rc\n"}, {"d", 0.01}}));
    Request request_105_0{.url = lines.url()};
    auto text = co_await collect((co_await HttpClient().open_stream(std::move(request_105_0))).lines());
    EXPECT_EQ(text, (std::vector<std::string>{"a", "b", "c", "d"}));
  });
}

TEST(HttpClient, PeerStoppingMidBodyIsAConnectionError) {
  run([&]() -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    ScriptedPeer short_body(executor, answer({{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b"}}));
    CO_EXPECT_THROW(co_await HttpClient().get(short_body.url()), host::ConnectionError);

    ScriptedPeer cut_chunks(executor, answer({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                               "c\r\ndata: one\n\n\r\n"},
                                              {"5\r\ndat", 0.01}}));
    Request request_119_0{.url = cut_chunks.url()};
    auto stream = co_await HttpClient().open_stream(std::move(request_119_0));
    auto events = stream.sse_events();
    auto first = co_await events.next();
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->data, "one");
    CO_EXPECT_THROW(co_await events.next(), host::ConnectionError);

    ScriptedPeer garbage(executor, answer({{"NOT HTTP AT ALL\r\n\r\n"}}));
    CO_EXPECT_THROW(co_await HttpClient().get(garbage.url()), host::ConnectionError);
  });
}

// Each failure of an exchange tells what became of the request: whether the server can have heard
// it, and whether any of its answer came. Callers send a request again by it, never by the text.
TEST(HttpClient, AFailureTellsWhatBecameOfTheRequest) {
  run([&]() -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    std::uint16_t closed_port = 0;
    {
      ScriptedPeer gone(executor, answer({}));
      closed_port = gone.port();
    }
    struct Case {
      const char* what;
      std::optional<ScriptedPeer::Script> peer;  // none: nothing listens
      FailureKind kind;
    };
    const std::vector<Case> cases{
        {"nothing listens", std::nullopt, FailureKind::connect_failed},
        {"closed once the request is read", answer({}), FailureKind::cut_before_response},
        {"closed within the head", answer({{"HTTP/1.1 200 OK\r\nContent-"}}), FailureKind::cut_mid_response},
        {"closed within the body", answer({{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b"}}),
         FailureKind::cut_mid_response},
        {"not HTTP", answer({{"NOT HTTP AT ALL\r\n\r\n"}}), FailureKind::bad_response},
        {"no answer in time", answer({}, /*close=*/false), FailureKind::timed_out},
    };
    HttpClient client(RequestOptions{.timeout = 0.2});
    for (const Case& c : cases) {
      std::optional<ScriptedPeer> peer;
      if (c.peer) peer.emplace(executor, *c.peer);
      const std::string url = peer ? peer->url() : "http://127.0.0.1:" + std::to_string(closed_port) + "/";
      std::optional<FailureKind> kind;
      std::string message;
      try {
        (void)co_await client.get(url);
      } catch (const host::OSError& e) {
        kind = failure_kind(e);
        message = e.what();
      }
      EXPECT_EQ(kind ? to_string(*kind) : "none", to_string(c.kind)) << c.what << ": " << message;
    }

    // A forwarder in front of an https server that is not up takes the connection and closes it
    // within the TLS handshake: no byte of an answer came, as in a plain exchange closed unanswered.
    using boost::asio::ip::tcp;
    tcp::acceptor forwarder(executor, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    boost::asio::co_spawn(
        executor,
        [&forwarder]() -> boost::asio::awaitable<void> {
          tcp::socket taken = co_await forwarder.async_accept(boost::asio::use_awaitable);
          char hello[512];
          (void)co_await taken.async_read_some(boost::asio::buffer(hello),
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
        },
        boost::asio::detached);
    std::optional<FailureKind> kind;
    std::string message;
    try {
      (void)co_await client.get("https://127.0.0.1:" + std::to_string(forwarder.local_endpoint().port()) + "/");
    } catch (const host::OSError& e) {
      kind = failure_kind(e);
      message = e.what();
    }
    EXPECT_EQ(kind ? to_string(*kind) : "none", to_string(FailureKind::cut_before_response)) << message;
  });
}

// A failure's text names the address without what may be secret in it: no user part, and each
// query value replaced, in whatever form the caller gave the address (no path, an upper-case
// scheme) or a redirect led to it. The request itself goes out as it was given.
TEST(HttpClient, AFailureNamesTheAddressWithoutItsSecrets) {
  run([&]() -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    struct Case {
      const char* what;
      ScriptedPeer::Script peer;
      std::string url;    // PORT stands for the peer's port
      std::string shown;  // the address as the text names it
      RequestOptions options;
      bool raise_for_status = false;
    };
    const ScriptedPeer::Script redirect = answer({{"HTTP/1.1 302 Found\r\nLocation: /next?sig=SECRET\r\n"
                                                   "Content-Length: 0\r\n\r\n"}});
    const std::vector<Case> cases{
        {"cut within the head", answer({{"HTTP/1.1 200 OK\r\nContent-"}}), "http://127.0.0.1:PORT/mcp?api_key=SECRET",
         "http://127.0.0.1:PORT/mcp?api_key=***", {}},
        {"cut within the body", answer({{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b"}}),
         "http://127.0.0.1:PORT/mcp?api_key=SECRET&v=2", "http://127.0.0.1:PORT/mcp?api_key=***&v=***", {}},
        {"closed unanswered, no path, upper-case scheme, a user part", answer({}),
         "HTTP://user:SECRET@127.0.0.1:PORT?token=SECRET", "http://127.0.0.1:PORT/?token=***", {}},
        {"no answer in time", answer({}, /*close=*/false), "http://127.0.0.1:PORT/sse?key=SECRET#SECRET",
         "http://127.0.0.1:PORT/sse?key=***", RequestOptions{.timeout = 0.2}},
        {"an error status", answer({{"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"}}),
         "http://127.0.0.1:PORT/mcp?api_key=SECRET", "http://127.0.0.1:PORT/mcp?api_key=***", {}, true},
        {"a redirect's target", redirect, "http://127.0.0.1:PORT/start", "http://127.0.0.1:PORT/next?sig=***",
         RequestOptions{.max_redirects = 1}},
        {"an address that cannot be one", answer({}), "http://user:SECRET@127.0.0.1:99999/x?api_key=SECRET",
         "http://127.0.0.1:99999/x?api_key=***", {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ScriptedPeer peer(executor, c.peer);
      auto with_port = [&peer](std::string text) {
        const std::size_t at = text.find("PORT");
        if (at != std::string::npos) text.replace(at, 4, std::to_string(peer.port()));
        return text;
      };
      std::string message;
      try {
        Response response = co_await HttpClient(c.options).get(with_port(c.url));
        if (c.raise_for_status) response.raise_for_status();
        ADD_FAILURE() << "no error";
      } catch (const host::Exception& e) {
        message = e.what();
      }
      EXPECT_NE(message.find(with_port(c.shown)), std::string::npos) << message;
      EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
      if (!peer.requests().empty() && c.url.find("/mcp") != std::string::npos) {
        EXPECT_TRUE(peer.requests().front().starts_with("GET /mcp?api_key=SECRET")) << peer.requests().front();
      }
    }
  });
}

TEST(HttpClient, TimeOutsBoundTheWholeRequestAndEachStreamWait) {
  run([&]() -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    HttpClient client(RequestOptions{.timeout = 0.2});

    ScriptedPeer silent(executor, answer({}, /*close=*/false));
    auto start = Clock::now();
    CO_EXPECT_THROW(co_await client.get(silent.url()), host::TimeoutError);
    EXPECT_LT(seconds_since(start), 2.0);

    // A body that trickles in: each piece within the time-out, the whole beyond it.
    ScriptedPeer trickle(executor, answer({{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\na"}, {"b", 0.15}, {"c", 0.15}}));
    CO_EXPECT_THROW(co_await client.get(trickle.url()), host::TimeoutError);
    // Bounded per phase, the same body comes whole: no wait for a piece took the time-out.
    HttpClient per_phase(RequestOptions{.timeout = 0.2, .timeout_per_phase = true});
    CO_EXPECT_EQ((co_await per_phase.get(trickle.url())).body, "abc");
    CO_EXPECT_THROW(co_await per_phase.get(silent.url()), host::TimeoutError);
    Request request_144_0{.url = trickle.url()};
    auto stream = co_await client.open_stream(std::move(request_144_0));
    CO_EXPECT_EQ(co_await stream.read_all(), "abc");

    // A stream's body may have a bound of its own: its head within `timeout`, then each wait for
    // more within `stream_read_timeout`.
    HttpClient events(RequestOptions{.timeout = 0.2, .stream_read_timeout = 2});
    ScriptedPeer spaced(executor, answer({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\na"}, {"b", 0.4}}));
    Request spaced_request{.url = spaced.url()};
    auto spaced_stream = co_await events.open_stream(std::move(spaced_request));
    CO_EXPECT_EQ(co_await spaced_stream.read_all(), "ab");
    Request headless_request{.url = silent.url()};
    CO_EXPECT_THROW(co_await events.open_stream(std::move(headless_request)), host::TimeoutError);

    // A read time-out bounds the wait for the head as well, in place of `timeout`: a head that
    // comes later than `timeout` is read, by a whole request and a stream alike, and a head that
    // does not come within the read time-out fails as a read that timed out.
    HttpClient late_heads(RequestOptions{.timeout = 0.2, .read_timeout = 0.8});
    ScriptedPeer late(executor, answer({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0.4}}));
    CO_EXPECT_EQ((co_await late_heads.get(late.url())).body, "ok");
    Request late_request{.url = late.url()};
    auto late_stream = co_await late_heads.open_stream(std::move(late_request));
    CO_EXPECT_EQ(co_await late_stream.read_all(), "ok");
    start = Clock::now();
    std::optional<FailureKind> late_kind;
    try {
      (void)co_await late_heads.get(silent.url());
    } catch (const std::exception& e) {
      late_kind = failure_kind(e);
    }
    EXPECT_EQ(late_kind, std::optional<FailureKind>(FailureKind::timed_out));
    EXPECT_GE(seconds_since(start), 0.7);

    // The connect's own bound ends with the connect: a slow answer within the whole time-out comes.
    HttpClient patient(RequestOptions{.timeout = 5, .connect_timeout = 0.1});
    ScriptedPeer slow(executor, answer({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0.3}}));
    CO_EXPECT_EQ((co_await patient.get(slow.url())).body, "ok");

    ScriptedPeer stall(executor, answer({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n"}}, false));
    Request request_148_0{.url = stall.url()};
    auto stalled = co_await client.open_stream(std::move(request_148_0));
    auto chunks = stalled.chunks();
    CO_EXPECT_EQ(co_await chunks.next(), std::optional<std::string>("x"));
    start = Clock::now();
    CO_EXPECT_THROW(co_await chunks.next(), host::TimeoutError);
    EXPECT_LT(seconds_since(start), 2.0);
  });
}

// A request waiting for the response head ends at once when its task is cancelled, both by a
// caller's time bound and by a cancel of the task itself.
TEST(HttpClient, CancellingARequestWaitingForItsHeadEndsIt) {
  run([&]() -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    HttpClient client;
    ScriptedPeer silent(executor, answer({}, /*close=*/false));
    auto start = Clock::now();
    CO_EXPECT_THROW(co_await host::wait_for(client.get(silent.url()), 0.1), host::TimeoutError);
    EXPECT_LT(seconds_since(start), 2.0);

    ScriptedPeer silent_again(executor, answer({}, /*close=*/false));
    auto handle = host::create_task(client.get(silent_again.url()));
    co_await host::sleep(0.05);
    start = Clock::now();
    handle.cancel();
    bool cancelled = false;
    try {
      co_await handle.result();
    } catch (const host::CancelledError&) {
      cancelled = true;
    }
    EXPECT_TRUE(cancelled);
    EXPECT_LT(seconds_since(start), 2.0);

    // Against a server whose handler never answers, through open_stream, many times over.
    HttpServer server(executor, ServerOptions{.shutdown_timeout = 0.2});
    Route slow_route{"POST", "/slow", [](ServerRequest&) -> host::Task<ServerResponse> {
                       co_await host::sleep(30);
                       co_return ServerResponse::text("late");
                     }};
    server.add_route(std::move(slow_route));
    server.listen();
    start = Clock::now();
    for (int i = 0; i < 20; ++i) {
      Request slow{.method = "POST", .url = server.base_url() + "/slow", .body = "{}"};
      CO_EXPECT_THROW(co_await host::wait_for(client.open_stream(std::move(slow)), 0.02), host::TimeoutError);
    }
    EXPECT_LT(seconds_since(start), 5.0);
    co_await server.stop();
  });
}

TEST(HttpClient, RefusedConnectionAndBadInputFailBeforeSendingAnything) {
  run([&]() -> host::Task<void> {
    std::uint16_t closed_port = 0;
    {
      auto executor = co_await boost::asio::this_coro::executor;
      ScriptedPeer gone(executor, answer({}));
      closed_port = gone.port();
    }
    try {
      co_await HttpClient().get("http://127.0.0.1:" + std::to_string(closed_port) + "/");
      ADD_FAILURE() << "no error";
    } catch (const host::ConnectionError& error) {
      EXPECT_NE(std::string(error.what()).find("127.0.0.1:" + std::to_string(closed_port)), std::string::npos);
    }
    auto executor = co_await boost::asio::this_coro::executor;
    ScriptedPeer peer(executor, answer({}));
    const Headers evil = {{"X-Evil", "a\r\nInjected: yes"}};
    CO_EXPECT_THROW(co_await HttpClient().get(peer.url(), evil), host::ValueError);
    Request request_173_0{.method = "GET /x", .url = peer.url()};
    CO_EXPECT_THROW(co_await HttpClient().request(std::move(request_173_0)), host::ValueError);
    CO_EXPECT_THROW(co_await HttpClient().get("ftp://127.0.0.1/"), host::ValueError);
    EXPECT_EQ(peer.connections(), 0);
  });
}

ServerResponse redirect_to(std::string location, int status = 302) {
  ServerResponse response;
  response.status = status;
  response.headers.emplace_back("Location", std::move(location));
  return response;
}

host::Task<ServerResponse> echo(ServerRequest& request) {
  host::JsonObject headers;
  for (const auto& [name, value] : request.headers) headers[name] = value;
  co_return ServerResponse::json(host::JsonObject{
      {"method", request.method}, {"target", request.target}, {"body", request.body}, {"headers", headers}});
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAskedAndWithinBounds) {
  run([&]() -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    HttpServer other(executor);
    other.add_route({"GET", "/landing", echo});
    other.listen();
    HttpServer server(executor);
    server.add_routes({
        {"GET", "/start", [](ServerRequest&) -> host::Task<ServerResponse> { co_return redirect_to("next?x=1"); }},
        {"GET", "/next", echo},
        {"POST", "/form", [](ServerRequest&) -> host::Task<ServerResponse> { co_return redirect_to("/next", 303); }},
        {"POST", "/keep", [](ServerRequest&) -> host::Task<ServerResponse> { co_return redirect_to("/echo", 307); }},
        {"POST", "/echo", echo},
        {"GET", "/loop", [](ServerRequest&) -> host::Task<ServerResponse> { co_return redirect_to("/loop"); }},
        {"GET", "/away", [&](ServerRequest&) -> host::Task<ServerResponse> {
           co_return redirect_to(other.base_url() + "/landing");
         }},
    });
    server.listen();
    const std::string base = server.base_url();
    HttpClient client;

    Response followed = co_await client.get(base + "/start");
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.url, base + "/next?x=1");
    EXPECT_EQ(followed.json().at("target"), "/next?x=1");

    Request request_220_0{.url = base + "/start", .options = RequestOptions{.follow_redirects = false}};
    Response not_followed = co_await client.request(std::move(request_220_0));
    EXPECT_EQ(not_followed.status, 302);
    EXPECT_EQ(not_followed.header("location"), "next?x=1");
    EXPECT_THROW(not_followed.raise_for_status(), HttpStatusError);

    Request request_225_0{.method = "POST", .url = base + "/form", .body = "a=1"};
    Response see_other = co_await client.request(std::move(request_225_0));
    EXPECT_EQ(see_other.json().at("method"), "GET");
    EXPECT_EQ(see_other.json().at("body"), "");

    Request request_229_0{.method = "POST", .url = base + "/keep", .body = "payload"};
    Response kept = co_await client.request(std::move(request_229_0));
    EXPECT_EQ(kept.json().at("method"), "POST");
    EXPECT_EQ(kept.json().at("body"), "payload");

    Request request_233_0{.url = base + "/loop", .options = RequestOptions{.max_redirects = 3}};
    CO_EXPECT_THROW(co_await client.request(std::move(request_233_0)),
                 TooManyRedirects);

    const Headers credentials = {{"Authorization", "Bearer secret"}, {"X-Other", "kept"}};
    Response away = co_await client.get(base + "/away", credentials);
    const host::Json away_json = away.json();
    const auto& headers = away_json.at("headers").as_object();
    EXPECT_EQ(headers.if_contains("Authorization"), nullptr);
    EXPECT_EQ(headers.at("X-Other"), "kept");

    co_await server.stop();
    co_await other.stop();
  });
}

// A body posted as JSON is JSON for a strict reader: a number JSON cannot hold goes as null.
TEST(HttpClient, PostedJsonHoldsNoNonFiniteNumber) {
  run([&]() -> host::Task<void> {
    HttpServer server(co_await boost::asio::this_coro::executor);
    server.add_route({"POST", "/echo", echo});
    server.listen();
    HttpClient client;
    const host::Json body = host::JsonObject{{"f", std::numeric_limits<double>::infinity()}, {"g", 2.5}};
    const Response response = co_await client.post_json(server.base_url() + "/echo", body);
    EXPECT_EQ(response.json().at("body"), host::Json(R"({"f":null,"g":2.5})"));
    co_await server.stop();
  });
}

TEST(HttpClient, RaiseForStatusCarriesStatusAndBody) {
  run([&]() -> host::Task<void> {
    HttpServer server(co_await boost::asio::this_coro::executor);
    server.add_route({"GET", "/missing", [](ServerRequest&) -> host::Task<ServerResponse> {
                        co_return ServerResponse::json(host::JsonObject{{"error", "nope"}}, 404);
                      }});
    server.listen();
    Response response = co_await HttpClient().get(server.base_url() + "/missing");
    try {
      response.raise_for_status();
      ADD_FAILURE() << "no error";
    } catch (const HttpStatusError& error) {
      EXPECT_EQ(error.status(), 404);
      EXPECT_EQ(error.body(), "{\"error\":\"nope\"}");
      EXPECT_EQ(std::string(error.what()), "Client error '404 Not Found' for url '" + server.base_url() + "/missing'");
    }
    Request request_263_0{.url = server.base_url() + "/missing"};
    auto stream = co_await HttpClient().open_stream(std::move(request_263_0));
    try {
      co_await stream.raise_for_status();
      ADD_FAILURE() << "no error";
    } catch (const HttpStatusError& error) {
      EXPECT_EQ(error.body(), "{\"error\":\"nope\"}");
    }
    co_await server.stop();
  });
}

TEST(HttpClient, DroppingAStreamClosesTheConnectionAtOnce) {
  run([&]() -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    ScriptedPeer peer(executor,
                      answer({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n"}}, /*close=*/false));
    {
      Request request_280_0{.url = peer.url()};
      auto stream = co_await HttpClient().open_stream(std::move(request_280_0));
      auto chunks = stream.chunks();
      CO_EXPECT_EQ(co_await chunks.next(), std::optional<std::string>("first"));
    }
    const auto start = Clock::now();
    while (!peer.saw_client_close() && seconds_since(start) < 2.0) co_await host::sleep(0.005);
    EXPECT_TRUE(peer.saw_client_close());
    EXPECT_LT(seconds_since(start), 1.5);
  });
}

TEST(HttpClient, HttpsVerifiesCertificateAndHostName) {
  const testing::SelfSignedCert cert("DNS:localhost,IP:127.0.0.1");
  const testing::SelfSignedCert other_name("DNS:elsewhere.test");
  run([&]() -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    const auto reply = answer({{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret"}});
    ScriptedPeer good(executor, reply, testing::server_tls_context(cert.cert_file(), cert.key_file()));
    ScriptedPeer wrong_name(executor, reply, testing::server_tls_context(other_name.cert_file(), other_name.key_file()));

    HttpClient trusting(RequestOptions{.ca_file = cert.cert_file()});
    CO_EXPECT_EQ((co_await trusting.get(good.url())).body, "secret");
    CO_EXPECT_EQ((co_await trusting.get("https://localhost:" + std::to_string(good.port()) + "/")).body, "secret");

    try {
      co_await HttpClient().get(good.url());
      ADD_FAILURE() << "self-signed certificate accepted";
    } catch (const host::ConnectionError& error) {
      EXPECT_NE(std::string(error.what()).find("certificate verify failed"), std::string::npos) << error.what();
    }
    HttpClient trusts_other(RequestOptions{.ca_file = other_name.cert_file()});
    CO_EXPECT_THROW(co_await trusts_other.get(wrong_name.url()), host::ConnectionError);

    HttpClient unverified(RequestOptions{.verify_tls = false});
    CO_EXPECT_EQ((co_await unverified.get(wrong_name.url())).body, "secret");

    HttpClient client_316(RequestOptions{.ca_file = "/nonexistent/ca.pem"});
    CO_EXPECT_THROW(co_await client_316.get(good.url()),
                 host::FileNotFoundError);
  });
}

}  // namespace
}  // namespace net
