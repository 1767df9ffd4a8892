// The server against our client and against raw sockets (exact bytes).
#include "net/http_server.hpp"

#include <gtest/gtest.h>

#include "net/testing/async_test.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <boost/asio/read_until.hpp>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "host/context.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "host/testing/thrown_kinds.hpp"
#include "net/http_client.hpp"
#include "net/testing/http_test_helpers.hpp"
#include "net/testing/tcp_segments.hpp"

namespace net {
namespace {

using testing::seconds_since;

using testing::collect;
using testing::run;

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);


// Sends `bytes` on a fresh connection and returns all that comes back until the server closes
// (or `limit` seconds pass).
host::Task<std::string> raw_exchange(std::uint16_t port, std::string bytes, double limit = 3.0) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
  std::string received;
  asio::steady_timer timer(executor, std::chrono::milliseconds(static_cast<int>(limit * 1000)));
  timer.async_wait([&](boost::system::error_code ec) {
    if (!ec) socket.close();
  });
  char buffer[4096];
  while (true) {
    auto [ec, got] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    received.append(buffer, got);
    if (ec) break;
  }
  timer.cancel();
  co_return received;
}

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// A connection of our own to the server, one request and response at a time (the response has a
// Content-Length).
class RawConnection {
 public:
  explicit RawConnection(const host::Executor& executor) : socket_(executor) { socket_.open(asio::ip::tcp::v4()); }

  host::Task<void> connect(std::uint16_t port) {
    co_await socket_.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  }
  host::Task<void> send(std::string request) {
    co_await asio::async_write(socket_, asio::buffer(request), asio::use_awaitable);
  }
  // The next response, or "" when the connection ends (or `limit` seconds pass) first.
  host::Task<std::string> response(double limit = 3.0) {
    asio::steady_timer timer(socket_.get_executor(), std::chrono::milliseconds(static_cast<int>(limit * 1000)));
    timer.async_wait([this](boost::system::error_code ec) {
      if (!ec) socket_.cancel();
    });
    std::string reply;
    auto [ec, head] = co_await asio::async_read_until(socket_, asio::dynamic_buffer(input_), "\r\n\r\n", kTuple);
    if (!ec) {
      const std::size_t at = input_.find("Content-Length: ");
      const std::size_t length = at < head ? std::stoul(input_.substr(at + 16)) : 0;
      if (input_.size() < head + length) {
        auto [body_error, got] = co_await asio::async_read(
            socket_, asio::dynamic_buffer(input_), asio::transfer_exactly(head + length - input_.size()), kTuple);
        ec = body_error;
      }
      if (!ec) {
        reply = input_.substr(0, head + length);
        input_.erase(0, head + length);
      }
    }
    timer.cancel();
    co_return reply;
  }
  host::Task<std::string> ask(std::string request) {
    co_await send(std::move(request));
    co_return co_await response();
  }
  // True when the server closes the connection within `limit` seconds.
  host::Task<bool> closed_by_server(double limit = 3.0) {
    asio::steady_timer timer(socket_.get_executor(), std::chrono::milliseconds(static_cast<int>(limit * 1000)));
    timer.async_wait([this](boost::system::error_code ec) {
      if (!ec) socket_.cancel();
    });
    char byte = 0;
    auto [ec, got] = co_await socket_.async_read_some(asio::buffer(&byte, 1), kTuple);
    timer.cancel();
    co_return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  asio::ip::tcp::socket socket_;
  std::string input_;
};

const std::string kKeepAliveGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kClosingGet = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

host::Task<ServerResponse> answer_ok(ServerRequest&) { co_return ServerResponse::text("ok"); }

// GET /wait: its handler sets `started` and answers once the server's stop has run its on_stop.
Route waiting_for_the_stop(std::shared_ptr<host::AsyncEvent> started) {
  auto release = std::make_shared<host::AsyncEvent>();
  Route wait{"GET", "/wait", [started, release](ServerRequest&) -> host::Task<ServerResponse> {
               started->set();
               co_await release->wait();
               co_return ServerResponse::text("waited");
             }};
  wait.on_stop = [release]() -> host::Task<void> {
    release->set();
    co_return;
  };
  return wait;
}

// Connections that have had one request answered and wait for the next, oldest first.
host::Task<std::vector<std::unique_ptr<RawConnection>>> idle_connections(std::uint16_t port, int count) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < count; ++i) {
    idle.push_back(std::make_unique<RawConnection>(executor));
    co_await idle.back()->connect(port);
    CO_EXPECT_EQ(status_line(co_await idle.back()->ask(kKeepAliveGet)), "HTTP/1.1 200 OK");
  }
  co_return idle;
}

// Connections that have connected and sent nothing, oldest first.
host::Task<std::vector<std::unique_ptr<RawConnection>>> new_connections(std::uint16_t port, int count) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < count; ++i) {
    connections.push_back(std::make_unique<RawConnection>(executor));
    co_await connections.back()->connect(port);
  }
  co_return connections;
}

// The status line a new client gets for one request ("" when none comes within 10 s).
host::Task<std::string> newcomer_status(std::uint16_t port) {
  RawConnection newcomer(co_await asio::this_coro::executor);
  co_await newcomer.connect(port);
  co_await newcomer.send(kClosingGet);
  co_return status_line(co_await newcomer.response(10.0));
}

// Takes every descriptor the process has left (its soft limit lowered to just above those in use,
// so that few are needed), and gives them back when destroyed.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(highest) + 8);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken_.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
  }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;
  ~DescriptorShortage() {
    for (const int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

host::Task<ServerResponse> describe(ServerRequest& request) {
  host::JsonObject params, query;
  for (const auto& [k, v] : request.path_params) params[k] = v;
  for (const auto& [k, v] : request.query) query[k] = v;
  co_return ServerResponse::json(host::JsonObject{{"method", request.method},
                                                  {"path", request.path},
                                                  {"params", params},
                                                  {"query", query},
                                                  {"body", request.body},
                                                  {"remote", request.remote_address}});
}

TEST(HttpServer, RoutesRequestsToHandlers) {
  run([]() -> host::Task<void> {
    HttpServer server(co_await asio::this_coro::executor);
    server.add_routes({
        {"GET", "/tasks/{id}", describe},
        {"POST", "/tasks/{id}", describe},
        {"GET", "/files/{dir}/{name}", describe},
        {"GET", "/boom", [](ServerRequest&) -> host::Task<ServerResponse> {
           throw host::RuntimeError("handler failed");
           co_return ServerResponse{};
         }},
        {"POST", "/json", [](ServerRequest& request) -> host::Task<ServerResponse> {
           co_return ServerResponse::json(host::JsonObject{{"got", request.json()}}, 201);
         }},
    });
    server.listen("127.0.0.1", 0);
    EXPECT_NE(server.port(), 0);
    const std::string base = server.base_url();
    EXPECT_EQ(base, "http://127.0.0.1:" + std::to_string(server.port()));
    HttpClient client;

    Response task = co_await client.get(base + "/tasks/a%20b?x=1&y=two+words&x=3");
    EXPECT_EQ(task.status, 200);
    EXPECT_EQ(task.header("content-type"), "application/json");
    const auto body = task.json().as_object();
    EXPECT_EQ(body.at("path"), "/tasks/a b");
    EXPECT_EQ(body.at("params").at("id"), "a b");
    EXPECT_EQ(body.at("query").at("x"), "3");
    EXPECT_EQ(body.at("query").at("y"), "two words");
    EXPECT_EQ(body.at("remote"), "127.0.0.1");

    Request request_104_0{.method = "POST", .url = base + "/tasks/7", .body = "data"};
    Response posted = co_await client.request(std::move(request_104_0));
    EXPECT_EQ(posted.json().at("method"), "POST");
    EXPECT_EQ(posted.json().at("body"), "data");
    CO_EXPECT_EQ((co_await client.get(base + "/files/d/n.txt")).json().at("params").at("name"), "n.txt");

    const host::Json payload = host::JsonObject{{"k", host::JsonArray{1, 2}}};
    Response created = co_await client.post_json(base + "/json", payload);
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(created.body, "{\"got\":{\"k\":[1,2]}}");

    Response missing = co_await client.get(base + "/nowhere");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "Not Found");
    Request request_117_0{.method = "DELETE", .url = base + "/tasks/1"};
    Response wrong_method = co_await client.request(std::move(request_117_0));
    EXPECT_EQ(wrong_method.status, 405);
    EXPECT_EQ(wrong_method.header("allow"), "GET, HEAD, POST");
    Response failed = co_await client.get(base + "/boom");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "Internal Server Error");
    const host::Json text = "x";
    CO_EXPECT_EQ((co_await client.post_json(base + "/json", text)).status, 201);
    Request request_125_0{.method = "POST", .url = base + "/json", .body = "{bad"};
    CO_EXPECT_EQ((co_await client.request(std::move(request_125_0))).status, 500);

    co_await server.stop();
  });
}

// A route that answers GET answers HEAD with the same head and no body (a stream with its head
// alone, not run, no length: none is known; a stream whose route declares its head, with that head,
// its handler not run); the server's own answers to HEAD have no body either.
// Either way the next response on the connection follows the head. A target in absolute form is
// routed by its path and query, unless it names no host or carries user info.
TEST(HttpServer, AnswersHeadWithoutABodyAndRoutesATargetInAbsoluteForm) {
  run([]() -> host::Task<void> {
    HttpServer server(co_await asio::this_coro::executor);
    auto streams_run = std::make_shared<int>(0);
    server.add_routes({{"GET", "/tasks/{id}", describe},
                       {"POST", "/tasks/{id}", describe},
                       {"GET", "/card", [](ServerRequest&) -> host::Task<ServerResponse> {
                          co_return ServerResponse::json(host::JsonObject{{"name", "agent"}});
                        }},
                       {"GET", "/events", [streams_run](ServerRequest&) -> host::Task<ServerResponse> {
                          co_return ServerResponse::sse(
                              host::make_generator<SseEvent>([streams_run](host::Yield<SseEvent> yield) -> host::Task<> {
                                ++*streams_run;
                                SseEvent event{.data = "x"};
                                co_await yield(std::move(event));
                              }));
                        }},
                       {"POST", "/submit", describe}});
    // A stream whose handler claims something: HEAD is answered with its declared head alone.
    auto claims = std::make_shared<int>(0);
    Route claiming{"GET", "/claimed", [claims](ServerRequest&) -> host::Task<ServerResponse> {
                     ++*claims;
                     co_return ServerResponse::text("claimed");
                   }};
    claiming.stream_head = sse_stream_head();
    server.add_route(std::move(claiming));
    server.listen();
    const std::string card = (co_await HttpClient().get(server.base_url() + "/card")).body;
    const std::string next = "GET /tasks/next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    struct Case {
      std::string target;
      std::string status;
      std::vector<std::string> fields;   // in the head
      bool has_length;
    };
    const std::vector<Case> cases = {
        {"/card", "HTTP/1.1 200 OK", {"Content-Type: application/json", "Content-Length: " + std::to_string(card.size())}, true},
        {"/events", "HTTP/1.1 200 OK", {"Content-Type: text/event-stream; charset=utf-8", "Transfer-Encoding: chunked"}, false},
        {"/claimed", "HTTP/1.1 200 OK", {"Content-Type: text/event-stream; charset=utf-8", "Cache-Control: no-cache"}, false},
        {"/submit", "HTTP/1.1 405 Method Not Allowed", {"Allow: POST"}, true},
        {"/nowhere", "HTTP/1.1 404 Not Found", {}, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE("HEAD " + c.target);
      const std::string replies = co_await raw_exchange(server.port(), "HEAD " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n" + next);
      EXPECT_EQ(status_line(replies), c.status);
      const std::string head = replies.substr(0, replies.find("\r\n\r\n") + 2);
      for (const auto& field : c.fields) EXPECT_NE(head.find("\r\n" + field + "\r\n"), std::string::npos) << head;
      EXPECT_EQ(head.find("Content-Length") != std::string::npos, c.has_length) << head;
      EXPECT_EQ(replies.find("HTTP/1.1 200 OK", 1), replies.find("\r\n\r\n") + 4) << replies;
    }
    EXPECT_EQ(*streams_run, 0);
    EXPECT_EQ(*claims, 0);

    const std::string authority = "127.0.0.1:" + std::to_string(server.port());
    for (const auto& [target, path] : std::vector<std::pair<std::string, std::string>>{
             {"http://" + authority + "/tasks/7?x=1", "/tasks/7"},
             {"HTTP://" + authority + "/tasks/a%20b", "/tasks/a b"},
             {"http:///tasks/7", ""},
             {"http://:80/tasks/7", ""},
             {"http://user@" + authority + "/tasks/7", ""},
             {"http://user:secret@" + authority + "/tasks/7", ""}}) {
      SCOPED_TRACE(target);
      const std::string reply = co_await raw_exchange(
          server.port(), "POST " + target + " HTTP/1.1\r\nHost: " + authority +
                             "\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndata");
      if (path.empty()) {
        EXPECT_EQ(status_line(reply), "HTTP/1.1 400 Bad Request");
        continue;
      }
      CO_ASSERT_EQ(status_line(reply), "HTTP/1.1 200 OK");
      const host::Json body = host::parse_json(reply.substr(reply.find("\r\n\r\n") + 4));
      EXPECT_EQ(body.at("path").as_string(), path);
      EXPECT_EQ(body.at("body"), "data");
    }
    co_await server.stop();
  });
}

// A route's handler, and its on_stop, may throw anything, not only a std::exception: the request
// is answered 500 on a connection that goes on, and the stop ends.
TEST(HttpServer, AHandlerThatThrowsAnythingIsAnswered500OnAConnectionThatGoesOn) {
  for (const auto& kind : host::testing::an_error_and_an_int([] { throw host::RuntimeError("failed"); }, "failed")) {
    SCOPED_TRACE(kind.name);
    run([&kind]() -> host::Task<void> {
      auto executor = co_await asio::this_coro::executor;
      HttpServer server(executor);
      Route boom{"GET", "/boom", [&kind](ServerRequest&) -> host::Task<ServerResponse> {
                   kind.raise();
                   co_return ServerResponse{};
                 }};
      boom.on_stop = [&kind]() -> host::Task<void> {
        kind.raise();
        co_return;
      };
      server.add_route(std::move(boom));
      server.add_route({"GET", "/", answer_ok});
      server.listen();
      RawConnection connection(executor);
      co_await connection.connect(server.port());
      const std::string failed = co_await connection.ask("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(status_line(failed), "HTTP/1.1 500 Internal Server Error");
      EXPECT_EQ(failed.substr(std::min(failed.size(), failed.find("\r\n\r\n") + 4)), "Internal Server Error");
      CO_EXPECT_EQ(status_line(co_await connection.ask(kKeepAliveGet)), "HTTP/1.1 200 OK");
      co_await host::wait_for(server.stop(), 10);
    });
  }
}

// A handler's JSON goes out as JSON any client reads (a non-finite number as null), and a request
// body is read with the library's one depth bound, not a narrower one of its own.
TEST(HttpServer, JsonBodiesAreValidJsonAndReadToTheLibrarysDepth) {
  EXPECT_EQ(ServerResponse::json(host::JsonObject{{"x", std::numeric_limits<double>::infinity()}}).body,
            R"({"x":null})");
  ServerRequest request;
  request.body = std::string(40, '[') + std::string(40, ']');
  EXPECT_NO_THROW(request.json());
  request.body = std::string(host::JSON_MAX_DEPTH + 1, '[') + std::string(host::JSON_MAX_DEPTH + 1, ']');
  EXPECT_THROW(request.json(), host::ValueError);
}

TEST(HttpServer, KeepsConnectionsAliveAndHonoursExpectContinue) {
  run([]() -> host::Task<void> {
    HttpServer server(co_await asio::this_coro::executor);
    server.add_route({"POST", "/echo", [](ServerRequest& r) -> host::Task<ServerResponse> { co_return ServerResponse::text(r.body); }});
    server.listen();
    // Two requests on one connection; the second asks to close it.
    const std::string replies = co_await raw_exchange(
        server.port(),
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none"
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\ntwo\r\n0\r\n\r\n");
    EXPECT_NE(replies.find("\r\n\r\none"), std::string::npos) << replies;
    EXPECT_NE(replies.find("\r\n\r\ntwo"), std::string::npos) << replies;
    EXPECT_NE(replies.find("Connection: close"), std::string::npos) << replies;

    const std::string continued = co_await raw_exchange(
        server.port(), "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
    EXPECT_EQ(continued.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << continued;
    co_await server.stop();
  });
}

// A connection's requests share the server's storage; nothing of one may reach the next.
TEST(HttpServer, EachRequestOnAConnectionStartsAfresh) {
  run([]() -> host::Task<void> {
    HttpServer server(co_await asio::this_coro::executor);
    auto show = [](ServerRequest& r) -> host::Task<ServerResponse> {
      co_return ServerResponse::text(r.method + " id=" + r.path_params.at("id") + " q=" + std::to_string(r.query.size()) +
                                     " h=" + std::to_string(r.headers.size()) + " a=" + r.header("X-A").value_or("-") +
                                     " b=" + r.body + ".");
    };
    server.add_routes({{"POST", "/t/{id}", show}, {"GET", "/t/{id}", show}});
    server.listen();
    const std::string replies = co_await raw_exchange(
        server.port(),
        "POST /t/1?a=1&b=2 HTTP/1.1\r\nHost: x\r\nX-A: yes\r\nContent-Length: 5\r\n\r\nfirst"
        "GET /t/2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(replies.find("POST id=1 q=2 h=3 a=yes b=first."), std::string::npos) << replies;
    EXPECT_NE(replies.find("GET id=2 q=0 h=2 a=- b=."), std::string::npos) << replies;
    co_await server.stop();
  });
}

// A response the handler got wrong still gets the client an answer, on a connection that goes on.
TEST(HttpServer, AnswersForAnUnfitResponse) {
  run([]() -> host::Task<void> {
    struct Case {
      const char* name;
      int status;
      Headers headers;
      std::string expected_head;
      bool body_sent;
    };
    const std::vector<Case> cases{
        {"status out of range", 1000, {}, "HTTP/1.1 500 Internal Server Error\r\n", true},
        {"negative status", -1, {}, "HTTP/1.1 500 Internal Server Error\r\n", true},
        {"header unfit for the wire", 200, {{"X-Bad", "a\r\nInjected: 1"}}, "HTTP/1.1 500 Internal Server Error\r\n", true},
        {"no content with a body", 204, {}, "HTTP/1.1 204 No Content\r\n", false},
        {"not modified with a body", 304, {}, "HTTP/1.1 304 Not Modified\r\n", false},
    };
    HttpServer server(co_await asio::this_coro::executor);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      server.add_route({"GET", "/" + std::to_string(i), [&cases, i](ServerRequest&) -> host::Task<ServerResponse> {
                          ServerResponse response = ServerResponse::text("the body", cases[i].status);
                          for (const auto& h : cases[i].headers) response.headers.push_back(h);
                          co_return response;
                        }});
    }
    server.add_route({"GET", "/ok", [](ServerRequest&) -> host::Task<ServerResponse> { co_return ServerResponse::text("fine"); }});
    server.listen();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const std::string reply = co_await raw_exchange(
          server.port(), "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(reply.rfind(c.expected_head, 0), 0u) << c.name << ": " << reply;
      EXPECT_EQ(reply.find("Injected"), std::string::npos) << c.name << ": " << reply;
      const std::string first = reply.substr(0, reply.find("HTTP/1.1 200 OK"));
      EXPECT_EQ(first.find("the body") != std::string::npos, false) << c.name << ": " << reply;
      EXPECT_EQ(first.find("Content-Length") != std::string::npos, c.body_sent) << c.name << ": " << reply;
      EXPECT_NE(reply.find("\r\n\r\nfine"), std::string::npos) << c.name << ": the connection did not go on: " << reply;
    }
    co_await server.stop();
  });
}

TEST(HttpServer, BoundsRequestSizesAndTime) {
  run([]() -> host::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    HttpServer server(executor,
                      ServerOptions{.max_header_bytes = 1024, .max_body_bytes = 100, .request_timeout = 0.2});
    server.add_route({"POST", "/", [](ServerRequest&) -> host::Task<ServerResponse> { co_return ServerResponse::text("ok"); }});
    server.listen();
    struct Case {
      const char* name;
      std::string request;
      const char* status;
      const char* body;
    };
    const std::vector<Case> cases = {
        {"header too large", "POST / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large", "Request Header Fields Too Large"},
        {"declared body too large", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'b'),
         "HTTP/1.1 413 Payload Too Large", "Payload Too Large"},
        {"chunked body too large",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'c') + "\r\n40\r\n" +
             std::string(64, 'c') + "\r\n0\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large", "Payload Too Large"},
        {"malformed", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad Request"},
        {"within bounds", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" + std::string(100, 'd'),
         "HTTP/1.1 200 OK", "ok"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const auto start = Clock::now();
      const std::string reply = co_await raw_exchange(server.port(), c.request);
      EXPECT_EQ(status_line(reply), c.status);
      EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), c.body);
      EXPECT_NE(reply.find("Connection: close"), std::string::npos);
      EXPECT_LT(seconds_since(start), 2.0);
    }
    // A request that does not arrive in time is dropped: nothing at all, half a head, half a body.
    for (const char* partial : {"", "POST / HTTP/1.1\r\nHost: x\r\n", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"}) {
      SCOPED_TRACE(partial);
      const auto start = Clock::now();
      CO_EXPECT_EQ(co_await raw_exchange(server.port(), partial), "");
      EXPECT_LT(seconds_since(start), 2.0);
    }
    co_await server.stop();
  });
}

inline host::ContextVar<std::string> request_user{"request_user"};

TEST(HttpServer, ContextVariablesDoNotLeakBetweenRequests) {
  run([]() -> host::Task<void> {
    HttpServer server(co_await asio::this_coro::executor);
    server.add_route({"GET", "/as/{user}", [](ServerRequest& r) -> host::Task<ServerResponse> {
                        const std::string before = request_user.get("<unset>");
                        request_user.set(r.path_params.at("user"));
                        co_await host::sleep(0.001);
                        co_return ServerResponse::text(before + " -> " + request_user.get("<unset>"));
                      }});
    server.listen();
    HttpClient client;
    CO_EXPECT_EQ((co_await client.get(server.base_url() + "/as/alice")).body, "<unset> -> alice");
    CO_EXPECT_EQ((co_await client.get(server.base_url() + "/as/bob")).body, "<unset> -> bob");
    EXPECT_FALSE(request_user.has_value());
    co_await server.stop();
  });
}

// Counts the streams whose generator body was left, whatever the way out.
struct Exits {
  int count = 0;
  struct Guard {
    Exits* exits;
    ~Guard() { ++exits->count; }
  };
};

TEST(HttpServer, StreamsEachPieceAsSoonAsItIsProduced) {
  run([]() -> host::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    auto client_has_first = std::make_shared<host::AsyncEvent>();
    Exits exits;
    HttpServer server(executor);
    server.add_route({"GET", "/events", [&](ServerRequest&) -> host::Task<ServerResponse> {
                        co_return ServerResponse::sse(host::make_generator<SseEvent>(
                            [&exits, client_has_first](host::Yield<SseEvent> yield) -> host::Task<> {
                              Exits::Guard guard{&exits};
                              SseEvent event_236{.event = "first", .data = "a\nb"};
                              co_await yield(std::move(event_236));
                              // Only sent once the client has the first event: nothing is held back.
                              co_await client_has_first->wait();
                              SseEvent event_239{.data = "second", .id = "2"};
                              co_await yield(std::move(event_239));
                            }));
                      }});
    server.add_route({"GET", "/ndjson", [](ServerRequest&) -> host::Task<ServerResponse> {
                        co_return ServerResponse::stream(
                            host::make_generator<std::string>([](host::Yield<std::string> yield) -> host::Task<> {
                              co_await yield("{\"n\":1}\n");
                              co_await yield("");
                              co_await yield("{\"n\":2}\n");
                            }),
                            "application/x-ndjson");
                      }});
    server.listen();
    Request request_252_0{.url = server.base_url() + "/events"};
    auto stream = co_await HttpClient().open_stream(std::move(request_252_0));
    EXPECT_EQ(stream.header("Content-Type"), "text/event-stream; charset=utf-8");
    EXPECT_EQ(stream.header("Cache-Control"), "no-cache");
    EXPECT_EQ(stream.header("Transfer-Encoding"), "chunked");
    auto events = stream.sse_events();
    auto first = co_await host::wait_for(events.next(), 2.0);
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, (SseEvent{"first", "a\nb", std::nullopt, std::nullopt}));
    client_has_first->set();
    auto second = co_await host::wait_for(events.next(), 2.0);
    CO_ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->data, "second");
    EXPECT_EQ(second->id, "2");
    CO_EXPECT_FALSE((co_await events.next()).has_value());
    EXPECT_EQ(exits.count, 1);

    Request request_268_0{.url = server.base_url() + "/ndjson"};
    auto ndjson = (co_await HttpClient().open_stream(std::move(request_268_0))).ndjson();
    int total = 0;
    while (auto value = co_await ndjson.next()) total += static_cast<int>(value->as_object().at("n").as_int64());
    EXPECT_EQ(total, 3);
    co_await server.stop();
  });
}

// Reads from `socket` until what has come ends with `tail`; false when the connection ends first.
host::Task<bool> read_until_ends_with(asio::ip::tcp::socket& socket, std::string& received, std::string_view tail) {
  char buffer[4096];
  while (!std::string_view(received).ends_with(tail)) {
    auto [ec, got] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) co_return false;
    received.append(buffer, got);
  }
  co_return true;
}

TEST(HttpServer, PiecesReadyTogetherGoOutInOneWrite) {
  run([]() -> host::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    auto more = std::make_shared<host::AsyncEvent>();
    HttpServer server(executor);
    server.add_route({"GET", "/burst", [more](ServerRequest&) -> host::Task<ServerResponse> {
                        co_return ServerResponse::sse(
                            host::make_generator<SseEvent>([more](host::Yield<SseEvent> yield) -> host::Task<> {
                              for (int n = 1; n <= 5; ++n) {
                                if (n == 4) co_await more->wait();
                                SseEvent event{.data = std::to_string(n)};
                                co_await yield(std::move(event));
                              }
                            }));
                      }});
    server.listen();
    asio::ip::tcp::socket socket(executor);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), server.port()}, asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(std::string_view("GET /burst HTTP/1.1\r\nHost: x\r\n\r\n")),
                               asio::use_awaitable);
    std::string received;
    CO_ASSERT_TRUE(co_await read_until_ends_with(socket, received, "data: 3\n\n\r\n"));
    // The head and the three pieces the generator had ready at once.
    EXPECT_EQ(testing::data_segments_received(socket.native_handle()), 1);
    more->set();
    CO_ASSERT_TRUE(co_await read_until_ends_with(socket, received, "\r\n0\r\n\r\n"));
    // The two pieces that followed, and the end of the body.
    EXPECT_EQ(testing::data_segments_received(socket.native_handle()), 2);
    EXPECT_NE(received.find("\r\n\r\n9\r\ndata: 1\n\n\r\n9\r\ndata: 2\n\n\r\n9\r\ndata: 3\n\n\r\n"), std::string::npos) << received;
    EXPECT_NE(received.find("data: 3\n\n\r\n9\r\ndata: 4\n\n\r\n9\r\ndata: 5\n\n\r\n0\r\n\r\n"), std::string::npos) << received;
    co_await server.stop();
  });
}

// The close after a connection's last response lingers: a client that sent more after its request
// (read by the server before) reads that response whole, rather than have its end dropped by the
// reset that a close with input unread sends.
TEST(HttpServer, TheCloseAfterTheLastResponseLingersSoTheClientReadsItWhole) {
  run([]() -> host::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    static constexpr std::size_t kBig = 8 * 1024 * 1024;   // more than the sockets' buffers hold
    auto handling = std::make_shared<host::AsyncEvent>();
    auto more_sent = std::make_shared<host::AsyncEvent>();
    HttpServer server(executor);
    server.add_route({"GET", "/big", [handling, more_sent](ServerRequest&) -> host::Task<ServerResponse> {
                        handling->set();
                        co_await more_sent->wait();
                        co_return ServerResponse::text(std::string(kBig, 'x'));
                      }});
    server.listen();
    asio::ip::tcp::socket socket(executor);
    socket.open(asio::ip::tcp::v4());
    // A client that takes little at a time: the end of the answer is still on the server's side
    // when the server has written it.
    socket.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), server.port()}, asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(std::string_view("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
                               asio::use_awaitable);
    co_await handling->wait();
    co_await asio::async_write(socket, asio::buffer(kKeepAliveGet), asio::use_awaitable);
    more_sent->set();
    std::size_t received = 0;
    std::vector<char> buffer(1024 * 1024);
    boost::system::error_code end;
    while (!end) {
      auto [ec, got] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
      received += got;
      end = ec;
    }
    EXPECT_EQ(end, asio::error::eof) << end.message();
    EXPECT_GT(received, kBig);
    co_await server.stop();
  });
}

// A client may send its next request while a stream is still open: it is kept and answered next.
TEST(HttpServer, RequestSentDuringAStreamIsAnsweredAfterIt) {
  run([]() -> host::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    auto more = std::make_shared<host::AsyncEvent>();
    HttpServer server(executor);
    server.add_route({"GET", "/wait", [more](ServerRequest&) -> host::Task<ServerResponse> {
                        co_return ServerResponse::stream(
                            host::make_generator<std::string>([more](host::Yield<std::string> yield) -> host::Task<> {
                              co_await yield("first");
                              co_await more->wait();
                              co_await yield("last");
                            }));
                      }});
    server.add_route({"GET", "/ok", [](ServerRequest&) -> host::Task<ServerResponse> { co_return ServerResponse::text("fine"); }});
    server.listen();
    asio::ip::tcp::socket socket(executor);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), server.port()}, asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(std::string_view("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n")),
                               asio::use_awaitable);
    std::string received;
    CO_ASSERT_TRUE(co_await read_until_ends_with(socket, received, "first\r\n"));
    co_await asio::async_write(socket, asio::buffer(std::string_view("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n")),
                               asio::use_awaitable);
    more->set();
    CO_ASSERT_TRUE(co_await read_until_ends_with(socket, received, "fine"));
    EXPECT_NE(received.find("last\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n"), std::string::npos) << received;
    co_await server.stop();
  });
}

// A client that does not read holds the producer up: what the server keeps for it is bounded.
TEST(HttpServer, StreamToAPeerThatDoesNotReadHoldsTheProducerUp) {
  run([]() -> host::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    constexpr int kPieces = 1000;   // 64 MB, far more than the socket buffers hold
    auto produced = std::make_shared<int>(0);
    auto all_produced = std::make_shared<host::AsyncEvent>();
    HttpServer server(executor);
    server.add_route({"GET", "/flood", [produced, all_produced](ServerRequest&) -> host::Task<ServerResponse> {
                        co_return ServerResponse::stream(host::make_generator<std::string>(
                            [produced, all_produced](host::Yield<std::string> yield) -> host::Task<> {
                              for (; *produced < kPieces; ++*produced) co_await yield(std::string(64 * 1024, 'x'));
                              all_produced->set();
                            }));
                      }});
    server.listen();
    asio::ip::tcp::socket socket(executor);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), server.port()}, asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(std::string_view("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n")),
                               asio::use_awaitable);
    // (Unbounded, the whole flood is made in a small part of this time.)
    CO_EXPECT_THROW(co_await host::wait_for(all_produced->wait(), 0.5), host::TimeoutError);
    EXPECT_LT(*produced, kPieces / 4) << *produced;
    std::size_t received = 0;
    std::string tail;
    std::vector<char> buffer(1024 * 1024);
    while (!tail.ends_with("\r\n0\r\n\r\n")) {
      auto [ec, got] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
      CO_ASSERT_TRUE(!ec);
      received += got;
      tail.append(buffer.data(), got);
      if (tail.size() > 16) tail.erase(0, tail.size() - 16);
    }
    EXPECT_EQ(*produced, kPieces);
    EXPECT_GT(received, std::size_t{kPieces} * 64 * 1024);
    co_await server.stop();
  });
}

// Each piece of a stream is one chunk on the wire, a long one too: framed where it lies when its
// string has the room, behind the pieces still pending, or copied when it has not.
TEST(HttpServer, StreamPiecesLongAndShortGoOutAsOneChunkEach) {
  run([]() -> host::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    std::string with_room(100 * 1024, 'y');
    with_room.reserve(with_room.size() + 1024);
    std::string without_room(70 * 1024, 'z');
    without_room.shrink_to_fit();
    const std::vector<std::string> pieces{"a", "bb", with_room, "c", without_room, with_room, "end"};
    HttpServer server(executor);
    server.add_route({"GET", "/pieces", [&pieces](ServerRequest&) -> host::Task<ServerResponse> {
                        co_return ServerResponse::stream(host::make_generator<std::string>(
                            [&pieces](host::Yield<std::string> yield) -> host::Task<> {
                              // Back to back: the short ones are still pending as the long ones come.
                              for (const std::string& piece : pieces) {
                                std::string copy;
                                copy.reserve(piece.capacity());
                                copy = piece;
                                co_await yield(std::move(copy));
                              }
                            }));
                      }});
    server.listen();
    asio::ip::tcp::socket socket(executor);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), server.port()}, asio::use_awaitable);
    co_await asio::async_write(
        socket, asio::buffer(std::string_view("GET /pieces HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
        asio::use_awaitable);
    std::string received;
    CO_ASSERT_TRUE(co_await read_until_ends_with(socket, received, "\r\n0\r\n\r\n"));
    std::string expected;
    for (const std::string& piece : pieces) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      expected += size + piece + "\r\n";
    }
    expected += "0\r\n\r\n";
    const std::size_t body = received.find("\r\n\r\n");
    CO_ASSERT_TRUE(body != std::string::npos);
    EXPECT_TRUE(received.compare(body + 4, std::string::npos, expected) == 0) << received.substr(0, body);
    co_await server.stop();
  });
}

// A stream that waits for an event nobody sets: only stopping the server or the client leaving
// can end it.
Handler endless_stream(Exits& exits, std::shared_ptr<host::AsyncEvent> never) {
  return [&exits, never](ServerRequest&) -> host::Task<ServerResponse> {
    co_return ServerResponse::sse(
        host::make_generator<SseEvent>([&exits, never](host::Yield<SseEvent> yield) -> host::Task<> {
          Exits::Guard guard{&exits};
          SseEvent event_283{.data = "hello"};
          co_await yield(std::move(event_283));
          co_await never->wait();
        }));
  };
}

TEST(HttpServer, ClientLeavingMidStreamEndsTheGenerator) {
  run([]() -> host::Task<void> {
    Exits exits;
    HttpServer server(co_await asio::this_coro::executor);
    server.add_route({"GET", "/endless", endless_stream(exits, std::make_shared<host::AsyncEvent>())});
    server.listen();
    {
      Request request_296_0{.url = server.base_url() + "/endless"};
      auto stream = co_await HttpClient().open_stream(std::move(request_296_0));
      auto events = stream.sse_events();
      CO_EXPECT_EQ((co_await events.next())->data, "hello");
    }
    const auto start = Clock::now();
    while (exits.count == 0 && seconds_since(start) < 2.0) co_await host::sleep(0.005);
    EXPECT_EQ(exits.count, 1);
    co_await server.stop();
  });
}

TEST(HttpServer, FailingStreamIsCutOffSoTheClientSeesItIncomplete) {
  run([]() -> host::Task<void> {
    HttpServer server(co_await asio::this_coro::executor);
    server.add_route({"GET", "/fails", [](ServerRequest&) -> host::Task<ServerResponse> {
                        co_return ServerResponse::stream(
                            host::make_generator<std::string>([](host::Yield<std::string> yield) -> host::Task<> {
                              co_await yield("partial");
                              throw host::RuntimeError("producer broke");
                            }));
                      }});
    server.add_route({"GET", "/ok", [](ServerRequest&) -> host::Task<ServerResponse> { co_return ServerResponse::text("fine"); }});
    server.listen();
    Request request_319_0{.url = server.base_url() + "/fails"};
    auto stream = co_await HttpClient().open_stream(std::move(request_319_0));
    CO_EXPECT_THROW(co_await stream.read_all(), host::ConnectionError);
    CO_EXPECT_EQ((co_await HttpClient().get(server.base_url() + "/ok")).body, "fine");
    co_await server.stop();
  });
}

TEST(HttpServer, StopEndsOpenStreamsFinishesRunningHandlersAndWaitsForEveryConnection) {
  run([]() -> host::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    Exits exits;
    auto never = std::make_shared<host::AsyncEvent>();
    HttpServer server(executor, ServerOptions{.shutdown_timeout = 3.0});
    server.add_route({"GET", "/endless", endless_stream(exits, never)});
    server.add_route({"GET", "/slow", [](ServerRequest&) -> host::Task<ServerResponse> {
                        co_await host::sleep(0.2);
                        co_return ServerResponse::text("finished");
                      }});
    server.listen();
    const std::string base = server.base_url();

    std::vector<StreamedResponse> streams;
    std::vector<host::AsyncGenerator<SseEvent>> events;
    for (int i = 0; i < 2; ++i) {
      Request request_343_0{.url = base + "/endless"};
      streams.push_back(co_await HttpClient().open_stream(std::move(request_343_0)));
      events.push_back(streams.back().sse_events());
      CO_EXPECT_EQ((co_await events.back().next())->data, "hello");
    }
    // An idle connection and a request still running.
    asio::ip::tcp::socket idle(executor);
    co_await idle.async_connect({asio::ip::make_address("127.0.0.1"), server.port()}, asio::use_awaitable);
    auto slow = host::create_task(HttpClient().get(base + "/slow"));
    co_await host::sleep(0.05);

    const auto start = Clock::now();
    co_await server.stop();
    EXPECT_LT(seconds_since(start), 2.0);
    EXPECT_EQ(exits.count, 2);
    for (auto& e : events) CO_EXPECT_FALSE((co_await e.next()).has_value());   // ended cleanly
    Response finished = co_await slow.result();
    EXPECT_EQ(finished.body, "finished");
    EXPECT_EQ(finished.header("Connection"), "close");
    char byte;
    auto [ec, got] = co_await idle.async_read_some(asio::buffer(&byte, 1), kTuple);
    EXPECT_EQ(ec, asio::error::eof);
    CO_EXPECT_THROW(co_await HttpClient().get(base + "/slow"), host::ConnectionError);
  });
}

TEST(HttpServer, StopCancelsHandlersThatOutliveTheGracePeriod) {
  run([]() -> host::Task<void> {
    auto executor_370 = co_await asio::this_coro::executor;
    HttpServer server(executor_370, ServerOptions{.shutdown_timeout = 0.1});
    server.add_route({"GET", "/stuck", [](ServerRequest&) -> host::Task<ServerResponse> {
                        co_await host::sleep(60);
                        co_return ServerResponse::text("never");
                      }});
    server.listen();
    auto stuck = host::create_task(HttpClient().get(server.base_url() + "/stuck"));
    co_await host::sleep(0.05);
    const auto start = Clock::now();
    co_await server.stop();
    EXPECT_LT(seconds_since(start), 1.5);
    CO_EXPECT_THROW(co_await stuck.result(), host::ConnectionError);
  });
}

TEST(HttpServer, AtItsConnectionBoundClosesTheLongestIdleConnectionForANewClient) {
  run([]() -> host::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    HttpServer server(executor, ServerOptions{.max_connections = 3});
    server.add_route({"GET", "/", answer_ok});
    server.listen();
    auto idle = co_await idle_connections(server.port(), 3);
    RawConnection newcomer(executor);
    co_await newcomer.connect(server.port());
    CO_EXPECT_EQ(status_line(co_await newcomer.ask(kClosingGet)), "HTTP/1.1 200 OK");
    CO_EXPECT_EQ(co_await idle[0]->closed_by_server(), true);
    // The others were left open: they are answered still.
    for (int i = 1; i < 3; ++i) CO_EXPECT_EQ(status_line(co_await idle[i]->ask(kKeepAliveGet)), "HTTP/1.1 200 OK");
    co_await server.stop();
  });
}

// Connections that connect and send nothing fill the bound: once such a connection has been
// silent for a moment it is closed for a new client as an idle kept-alive one would be, oldest
// first, and the new client is answered instead of waiting for the silent ones to time out.
TEST(HttpServer, AtItsConnectionBoundClosesASilentConnectionForANewClient) {
  run([]() -> host::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    HttpServer server(executor, ServerOptions{.request_timeout = 30, .max_connections = 2});
    server.add_route({"GET", "/", answer_ok});
    server.listen();
    auto silent = co_await new_connections(server.port(), 2);
    // (Connected after them, the newcomer is behind them in the listener's queue.)
    CO_EXPECT_EQ(co_await newcomer_status(server.port()), "HTTP/1.1 200 OK");
    CO_EXPECT_EQ(co_await silent[0]->closed_by_server(), true);
    co_await server.stop();
  });
}

// Connections that send a byte of a request head and no more fill the bound: once such a head has
// been incomplete for a moment (a new connection's from its start, a kept-alive one's from when
// its first bytes were seen) the connection is closed for a new client, oldest first, as a silent
// one is, and the new client is answered instead of waiting for the request time-out.
TEST(HttpServer, AtItsConnectionBoundClosesAConnectionStuckInItsRequestHeadForANewClient) {
  for (const bool kept_alive : {false, true}) {
    SCOPED_TRACE(kept_alive ? "kept-alive connections" : "new connections");
    run([kept_alive]() -> host::Task<void> {
      auto executor = co_await asio::this_coro::executor;
      HttpServer server(executor, ServerOptions{.request_timeout = 30, .max_connections = 2});
      server.add_route({"GET", "/", answer_ok});
      server.listen();
      std::vector<std::unique_ptr<RawConnection>> stuck;
      if (kept_alive) {
        stuck = co_await idle_connections(server.port(), 2);
      } else {
        stuck = co_await new_connections(server.port(), 2);
      }
      for (auto& connection : stuck) co_await connection->send("G");
      CO_EXPECT_EQ(co_await newcomer_status(server.port()), "HTTP/1.1 200 OK");
      CO_EXPECT_EQ(co_await stuck[0]->closed_by_server(), true);
      co_await server.stop();
    });
  }
}

// A connection whose request head is whole but whose body has stopped coming holds its slot no
// longer than one whose head has, nor does one whose body comes too slowly, a byte every half
// grace (never a grace without a byte): at the bound it is closed for a new client. A body that
// comes at a fair pace is left to finish.
TEST(HttpServer, AtItsConnectionBoundClosesAConnectionWhoseRequestBodyHasStoppedForANewClient) {
  constexpr double kGrace = 0.5;
  struct Case {
    const char* name;
    std::size_t piece;   // bytes sent every `pause` seconds; 0: three bytes, then nothing
    double pause;
  };
  for (const Case& c : {Case{"stopped", 0, 0}, Case{"trickled", 1, kGrace / 2}}) {
    SCOPED_TRACE(c.name);
    run([c]() -> host::Task<void> {
      auto executor = co_await asio::this_coro::executor;
      HttpServer server(executor, ServerOptions{.request_timeout = 30, .max_connections = 2, .request_grace = kGrace});
      server.add_route({"GET", "/", answer_ok});
      server.add_route({"POST", "/", answer_ok});
      server.listen();
      constexpr std::size_t kBody = 1000 * 1000;
      const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(kBody) + "\r\n\r\n";
      // Sends `head`, then the body `piece` bytes every `pause` seconds until the newcomer is done
      // (or for at most 20 s), then the rest; answers the status of the reply ("closed" when the
      // server closed the connection first).
      host::AsyncEvent newcomer_done;
      auto send_request = [&](RawConnection& connection, std::size_t piece, double pause) -> host::Task<std::string> {
        co_await connection.connect(server.port());
        std::size_t sent = piece == 0 ? 3 : 0;
        co_await connection.send(head + std::string(sent, 'x'));
        try {
          if (piece == 0) co_await newcomer_done.wait();
          for (int round = 0; piece > 0 && !newcomer_done.is_set() && round < 20 / pause && sent + piece < kBody; ++round) {
            co_await connection.send(std::string(piece, 'x'));
            sent += piece;
            co_await host::sleep(pause);
          }
          co_await connection.send(std::string(kBody - sent, 'x'));
        } catch (const boost::system::system_error&) {
          co_return "closed";
        }
        const std::string reply = status_line(co_await connection.response());
        co_return reply.empty() ? "closed" : reply;
      };
      RawConnection slow(executor), steady(executor);
      auto slow_request = host::create_task(send_request(slow, c.piece, c.pause));
      auto steady_request = host::create_task(send_request(steady, 1000, 0.05));
      co_await host::sleep(0.05);
      CO_EXPECT_EQ(co_await newcomer_status(server.port()), "HTTP/1.1 200 OK");
      newcomer_done.set();
      CO_EXPECT_EQ(co_await slow_request.result(), "closed");
      CO_EXPECT_EQ(co_await steady_request.result(), "HTTP/1.1 200 OK");
      co_await server.stop();
    });
  }
}

// Accepting fails while the process has no descriptor left: the server must neither spin on the
// failing accept nor leave the client waiting while idle connections hold descriptors.
TEST(HttpServer, OutOfDescriptorsClosesIdleConnectionsAndBacksOffInsteadOfSpinning) {
  run([]() -> host::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    HttpServer server(executor, ServerOptions{.request_timeout = 30});
    server.add_route({"GET", "/", answer_ok});
    server.listen();
    // With nothing idle to close, the client waits without the server spinning, and is answered
    // once descriptors are free again.
    RawConnection waiting(executor);
    {
      DescriptorShortage shortage;
      co_await waiting.connect(server.port());
      co_await waiting.send(kClosingGet);
      const double cpu_before = process_cpu_seconds();
      co_await host::sleep(0.5);
      EXPECT_LT(process_cpu_seconds() - cpu_before, 0.25);
    }
    CO_EXPECT_EQ(status_line(co_await waiting.response()), "HTTP/1.1 200 OK");

    // An idle connection gives its descriptor to a new client.
    auto idle = co_await idle_connections(server.port(), 1);
    RawConnection newcomer(executor);
    {
      DescriptorShortage shortage;
      co_await newcomer.connect(server.port());
      CO_EXPECT_EQ(status_line(co_await newcomer.ask(kClosingGet)), "HTTP/1.1 200 OK");
      CO_EXPECT_EQ(co_await idle[0]->closed_by_server(), true);
    }
    co_await server.stop();
  });
}

// Returns once `port` refuses connections: a stop has begun and closed its listener.
host::Task<void> listener_closed(std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  for (bool listening = true; listening;) {
    asio::ip::tcp::socket probe(executor);
    auto [ec] = co_await probe.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
    listening = !ec;
  }
}

// A request already sent when the stop begins is answered 503, not met with a closed connection:
// on a kept-alive connection and on a new one (their io thread held while the requests arrive,
// so that the stop comes first), and on one still queued at the listener (the server at its
// connection bound). A head only half sent is not waited for; requests under way finish.
TEST(HttpServerConcurrency, StopAnswersRequestsAlreadySentWith503) {
  run([]() -> host::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    HttpServer server(executor, ServerOptions{.shutdown_timeout = 5.0, .io_threads = 1});
    auto holding = std::make_shared<host::AsyncEvent>();
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    server.add_route({"GET", "/", answer_ok});
    server.add_route({"GET", "/hold", [holding, released](ServerRequest&) -> host::Task<ServerResponse> {
                        holding->set();
                        released.wait();   // holds the io thread itself
                        co_return ServerResponse::text("held");
                      }});
    server.listen();

    RawConnection kept(executor), holder(executor), fresh(executor), partial(executor);
    co_await kept.connect(server.port());
    CO_EXPECT_EQ(status_line(co_await kept.ask(kKeepAliveGet)), "HTTP/1.1 200 OK");
    co_await holder.connect(server.port());
    co_await holder.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    co_await holding->wait();
    co_await kept.send(kKeepAliveGet);
    co_await fresh.connect(server.port());
    co_await fresh.send(kClosingGet);
    co_await partial.connect(server.port());
    co_await partial.send("GET / HTTP/1.1\r\nHo");
    const auto start = Clock::now();
    auto stopping = host::create_task(server.stop());
    co_await listener_closed(server.port());
    release->set_value();
    EXPECT_EQ(status_line(co_await kept.response()), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(status_line(co_await fresh.response()), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(status_line(co_await holder.response()), "HTTP/1.1 200 OK");
    EXPECT_TRUE(co_await partial.closed_by_server());
    co_await stopping.result();
    EXPECT_LT(seconds_since(start), 4.0);
  });
  run([]() -> host::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    HttpServer server(executor, ServerOptions{.max_connections = 1});
    auto started = std::make_shared<host::AsyncEvent>();
    server.add_route(waiting_for_the_stop(started));
    server.add_route({"GET", "/", answer_ok});
    server.listen();
    RawConnection busy(executor), queued(executor);
    co_await busy.connect(server.port());
    co_await busy.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    co_await started->wait();
    co_await queued.connect(server.port());
    co_await queued.send(kClosingGet);
    auto stopping = host::create_task(server.stop());
    EXPECT_EQ(status_line(co_await queued.response()), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(status_line(co_await busy.response()), "HTTP/1.1 200 OK");
    co_await stopping.result();
  });
  // A request whose head is in and whose body is still arriving when the stop comes, its second
  // half held back: answered 503 at once, without waiting for the rest (nor dispatched once it
  // has come), with or without a 100 Continue before its body.
  for (const bool continued : {false, true}) {
    SCOPED_TRACE(continued ? "after 100 Continue" : "without 100 Continue");
    run([continued]() -> host::Task<void> {
      auto executor = co_await asio::this_coro::executor;
      HttpServer server(executor, ServerOptions{.shutdown_timeout = 5.0, .io_threads = 1});
      server.add_route({"POST", "/", answer_ok});
      server.listen();
      // A first half larger than the sockets' buffers hold: once it is sent, the server is reading
      // the body, with more of it there to read, when the stop comes.
      constexpr std::size_t kHalf = 8 * 1024 * 1024;
      RawConnection halfway(executor);
      co_await halfway.connect(server.port());
      co_await halfway.send(std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: ") + std::to_string(2 * kHalf) +
                            "\r\n" + (continued ? "Expect: 100-continue\r\n" : "") + "\r\n");
      if (continued) CO_EXPECT_EQ(status_line(co_await halfway.response()), "HTTP/1.1 100 Continue");
      co_await halfway.send(std::string(kHalf, 'a'));
      auto stopping = host::create_task(server.stop());
      EXPECT_EQ(status_line(co_await halfway.response(3.0)), "HTTP/1.1 503 Service Unavailable");
      co_await stopping.result();
    });
  }
  // A request pipelined behind one whose handler runs when the stop comes: the first is answered,
  // on a connection kept for the second, which is answered 503 rather than left unanswered.
  run([]() -> host::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    HttpServer server(executor, ServerOptions{.shutdown_timeout = 5.0});
    auto started = std::make_shared<host::AsyncEvent>();
    server.add_route(waiting_for_the_stop(started));
    server.add_route({"GET", "/", answer_ok});
    server.listen();
    RawConnection pipelined(executor);
    co_await pipelined.connect(server.port());
    co_await pipelined.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n" + kKeepAliveGet);
    co_await started->wait();
    auto stopping = host::create_task(server.stop());
    EXPECT_EQ(status_line(co_await pipelined.response()), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(co_await pipelined.response()), "HTTP/1.1 503 Service Unavailable");
    co_await stopping.result();
  });
  // The same behind a stream open when the stop comes (the second request sent with the first, or
  // while the stream runs): the stream ends with its last event, then the second is answered 503.
  for (const bool with_the_first : {true, false}) {
    SCOPED_TRACE(with_the_first ? "sent with the first" : "sent during the stream");
    run([with_the_first]() -> host::Task<void> {
      auto executor = co_await asio::this_coro::executor;
      HttpServer server(executor, ServerOptions{.shutdown_timeout = 5.0});
      auto release = std::make_shared<host::AsyncEvent>();
      Route events{"GET", "/events", [release](ServerRequest&) -> host::Task<ServerResponse> {
                     co_return ServerResponse::sse(
                         host::make_generator<SseEvent>([release](host::Yield<SseEvent> yield) -> host::Task<> {
                           SseEvent first{.data = "first"};
                           co_await yield(std::move(first));
                           co_await release->wait();
                           SseEvent last{.data = "last"};
                           co_await yield(std::move(last));
                         }));
                   }};
      events.on_stop = [release]() -> host::Task<void> {
        release->set();
        co_return;
      };
      server.add_route(std::move(events));
      server.add_route({"GET", "/", answer_ok});
      server.listen();
      asio::ip::tcp::socket socket(executor);
      co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), server.port()}, asio::use_awaitable);
      const std::string stream_request = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
      const std::string sent = with_the_first ? stream_request + kKeepAliveGet : stream_request;
      co_await asio::async_write(socket, asio::buffer(sent), asio::use_awaitable);
      std::string received;
      CO_ASSERT_TRUE(co_await read_until_ends_with(socket, received, "data: first\n\n\r\n"));
      if (!with_the_first) co_await asio::async_write(socket, asio::buffer(kKeepAliveGet), asio::use_awaitable);
      auto stopping = host::create_task(server.stop());
      EXPECT_TRUE(co_await read_until_ends_with(socket, received, "Server is shutting down"));
      EXPECT_NE(received.find("data: last\n\n\r\n0\r\n\r\nHTTP/1.1 503 Service Unavailable\r\n"), std::string::npos)
          << received;
      co_await stopping.result();
    });
  }
}

// What a child started the plain way (posix_spawn with no attributes) holds open, as its own
// listing of its descriptors ("ls -l /proc/self/fd").
std::string descriptors_of_a_child() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  char ls[] = "/usr/bin/ls", dash_l[] = "-l", fds[] = "/proc/self/fd";
  char* argv[] = {ls, dash_l, fds, nullptr};
  pid_t child = 0;
  const int failed = ::posix_spawn(&child, ls, &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string listing;
  char buffer[4096];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) listing.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  if (failed != 0) return "no child";
  int status = 0;
  ::waitpid(child, &status, 0);
  return listing;
}

// A child that a handler starts (a tool's program, say) while the server accepts other clients
// holds none of their connections: a connection a child holds stays open when the server closes
// it, and its client waits for an answer that never comes.
TEST(HttpServerConcurrency, AChildStartedByAHandlerHoldsNoClientsConnection) {
  run([]() -> host::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    HttpServer server(executor, ServerOptions{.io_threads = 4});
    auto children = std::make_shared<std::atomic<int>>(0);
    auto leaked = std::make_shared<std::string>();   // the first listing with a socket, on the test's thread
    server.add_route({"GET", "/", answer_ok});
    // Started from a worker thread, as a tool's body starts its programs.
    server.add_route({"GET", "/spawn", [children](ServerRequest&) -> host::Task<ServerResponse> {
                        ++*children;
                        auto spawn = [] { return descriptors_of_a_child(); };
                        co_return ServerResponse::text(co_await host::to_thread(std::move(spawn)));
                      }});
    server.listen();
    const std::string base = server.base_url();
    bool accepting = true;
    auto spawner = [&]() -> host::Task<void> {
      HttpClient client;
      while (accepting) {
        Response listing = co_await client.get(base + "/spawn");
        if (listing.body.find("socket:") != std::string::npos && leaked->empty()) *leaked = listing.body;
      }
    };
    std::vector<host::TaskHandle<void>> spawners;
    for (int i = 0; i < 3; ++i) spawners.push_back(host::create_task(spawner()));
    constexpr int kAccepts = 1000, kAtOnce = 20;
    int answered = 0;
    for (int round = 0; round < kAccepts / kAtOnce; ++round) {
      std::vector<host::TaskHandle<Response>> calls;
      for (int i = 0; i < kAtOnce; ++i) {
        Request request{.url = base + "/", .headers = {{"Connection", "close"}}};
        calls.push_back(host::create_task(HttpClient().request(std::move(request))));
      }
      for (auto& call : calls) answered += (co_await call.result()).body == "ok";
    }
    accepting = false;
    for (auto& spawner_task : spawners) co_await spawner_task.result();
    EXPECT_EQ(answered, kAccepts);
    EXPECT_GT(children->load(), 0);
    EXPECT_EQ(*leaked, "") << "a child held a socket";
    co_await server.stop();
  });
}

// A request read and dispatched before the stop whose handler has not begun when the stop comes
// (its io thread busy with another handler): the routes' on_stop runs only once it has begun, so
// that the work it starts is there to be ended.
TEST(HttpServerConcurrency, StopHooksRunOnceEveryDispatchedHandlerHasBegun) {
  run([]() -> host::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    HttpServer server(executor, ServerOptions{.shutdown_timeout = 5.0, .io_threads = 1});
    // /block holds its io thread until the test lets it go: the first call (W) while X and Y are
    // written, so that both are read in one turn of the thread, the second (X) while the stop comes.
    struct Blocks {
      std::atomic<int> calls{0};
      host::AsyncEvent first_holds, second_holds;
      std::promise<void> let_first_go, let_second_go;
    };
    auto blocks = std::make_shared<Blocks>();
    std::shared_future<void> first_released = blocks->let_first_go.get_future().share();
    std::shared_future<void> second_released = blocks->let_second_go.get_future().share();
    auto begun = std::make_shared<std::atomic<int>>(0);
    auto begun_at_hook = std::make_shared<int>(-1);
    server.add_route({"GET", "/block", [blocks, first_released, second_released](ServerRequest&) -> host::Task<ServerResponse> {
                        if (++blocks->calls == 1) {
                          blocks->first_holds.set();
                          first_released.wait();
                        } else {
                          blocks->second_holds.set();
                          second_released.wait();
                        }
                        co_return ServerResponse::text("blocked");
                      }});
    Route work{"GET", "/work", [begun](ServerRequest&) -> host::Task<ServerResponse> {
                 ++*begun;
                 co_return ServerResponse::text("worked");
               }};
    work.on_stop = [begun, begun_at_hook]() -> host::Task<void> {
      *begun_at_hook = begun->load();
      co_return;
    };
    server.add_route(std::move(work));
    server.listen();

    RawConnection w(executor), x(executor), y(executor);
    co_await w.connect(server.port());
    co_await w.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
    co_await blocks->first_holds.wait();
    co_await x.connect(server.port());
    co_await x.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
    co_await y.connect(server.port());
    co_await y.send("GET /work HTTP/1.1\r\nHost: x\r\n\r\n");
    blocks->let_first_go.set_value();
    co_await blocks->second_holds.wait();   // Y has been dispatched, its handler waits behind X
    auto stopping = host::create_task(server.stop());
    co_await listener_closed(server.port());
    blocks->let_second_go.set_value();
    EXPECT_EQ(status_line(co_await y.response()), "HTTP/1.1 200 OK");
    co_await stopping.result();
    EXPECT_EQ(*begun_at_hook, 1);
  });
}

TEST(HttpServerConcurrency, ServesFromItsOwnIoThreads) {
  run([]() -> host::Task<void> {
    auto executor_387 = co_await asio::this_coro::executor;
    HttpServer server(executor_387, ServerOptions{.io_threads = 3});
    server.add_route({"GET", "/n/{n}", [](ServerRequest& r) -> host::Task<ServerResponse> {
                        co_await host::sleep(0.001);
                        co_return ServerResponse::text(r.path_params.at("n"));
                      }});
    server.listen();
    std::vector<host::Task<Response>> requests;
    for (int i = 0; i < 40; ++i) requests.push_back(HttpClient().get(server.base_url() + "/n/" + std::to_string(i)));
    auto responses = co_await host::gather(std::move(requests));
    for (int i = 0; i < 40; ++i) EXPECT_EQ(responses[static_cast<std::size_t>(i)].body, std::to_string(i));
    co_await server.stop();
  });
}

TEST(HttpServerConcurrency, StopOnIoThreadsCancelsTasksHandlersLeftRunning) {
  auto cleaned = std::make_shared<std::atomic<bool>>(false);
  run([cleaned]() -> host::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    HttpServer server(executor, ServerOptions{.io_threads = 2});
    server.add_route({"POST", "/start", [cleaned](ServerRequest&) -> host::Task<ServerResponse> {
                        host::co_spawn_detached(host::current_executor(), [](auto flag) -> host::Task<void> {
                          try {
                            co_await host::sleep(60);
                          } catch (const host::CancelledError&) {
                            *flag = true;
                            throw;
                          }
                        }(cleaned));
                        co_return ServerResponse::text("started");
                      }});
    server.listen();
    Response started = co_await HttpClient().post_json(server.base_url() + "/start", host::Json());
    EXPECT_EQ(started.body, "started");
    const auto start = Clock::now();
    co_await server.stop();
    EXPECT_LT(seconds_since(start), 1.5);
  });
  EXPECT_TRUE(cleaned->load());
}

// A route's work that outlives its requests (here: what its stream waits for) is ended by its
// on_stop while its streams are still open, so that they end with their last pieces; a stream of
// a route without one is ended by stop() itself afterwards.
TEST(HttpServerConcurrency, StopLetsTheRoutesEndTheirWorkBeforeItEndsTheirStreams) {
  run([]() -> host::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    HttpServer server(executor, ServerOptions{.io_threads = 2});
    auto work_ended = std::make_shared<host::AsyncEvent>();
    auto stream_ended = std::make_shared<host::AsyncEvent>();
    Route work{"GET", "/work", [work_ended, stream_ended](ServerRequest&) -> host::Task<ServerResponse> {
                 co_return ServerResponse::sse(host::make_generator<SseEvent>(
                     [work_ended, stream_ended](host::Yield<SseEvent> yield) -> host::Task<> {
                       struct Ends {
                         host::AsyncEvent& ended;
                         ~Ends() { ended.set(); }
                       } ends{*stream_ended};
                       SseEvent started{.data = "started"};
                       co_await yield(std::move(started));
                       co_await work_ended->wait();
                       SseEvent last{.data = "last"};
                       co_await yield(std::move(last));
                     }));
               }};
    work.on_stop = [work_ended, stream_ended]() -> host::Task<void> {
      work_ended->set();
      co_await stream_ended->wait();
    };
    server.add_route(std::move(work));
    Exits exits;
    auto never = std::make_shared<host::AsyncEvent>();
    server.add_route({"GET", "/endless", endless_stream(exits, never)});
    server.listen();
    std::vector<StreamedResponse> streams;
    std::vector<host::AsyncGenerator<SseEvent>> events;
    for (const char* path : {"/work", "/endless"}) {
      Request request{.url = server.base_url() + path};
      streams.push_back(co_await HttpClient().open_stream(std::move(request)));
      events.push_back(streams.back().sse_events());
      CO_ASSERT_TRUE(co_await events.back().next());
    }
    const auto start = Clock::now();
    co_await server.stop();
    EXPECT_LT(seconds_since(start), 2.0);
    auto rest = co_await collect(std::move(events[0]));
    CO_ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].data, "last");
    CO_EXPECT_FALSE((co_await events[1].next()).has_value());
    EXPECT_EQ(exits.count, 1);
  });
}

// What a route's handler keeps may post to the io loop it served on when it goes (an agent's runs
// do): the server destroys its routes before those loops.
TEST(HttpServerConcurrency, DestroysItsRoutesBeforeTheLoopsTheyMayPostTo) {
  struct PostsWhenDestroyed {
    std::optional<host::Executor> loop;   // written on an io thread, read once it has ended
    ~PostsWhenDestroyed() {
      if (loop) asio::post(*loop, [] {});
    }
  };
  run([]() -> host::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    auto server = std::make_unique<HttpServer>(executor, ServerOptions{.io_threads = 2});
    {
      auto kept = std::make_shared<PostsWhenDestroyed>();
      server->add_route({"GET", "/", [kept](ServerRequest&) -> host::Task<ServerResponse> {
                           kept->loop = host::current_executor();
                           co_return ServerResponse::text("ok");
                         }});
    }
    server->listen();
    CO_EXPECT_EQ((co_await HttpClient().get(server->base_url() + "/")).body, "ok");
    co_await server->stop();
    server.reset();
  });
}

// The count of connections and the idle ones are shared by the io threads: at no time are more
// connections open than the bound (handlers running at once show it), and clients beyond it are
// answered as connections free up, the idle ones closed oldest first.
TEST(HttpServerConcurrency, KeepsToItsConnectionBoundOnSeveralIoThreads) {
  run([]() -> host::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    constexpr int kBound = 4;
    HttpServer server(executor, ServerOptions{.io_threads = 3, .max_connections = kBound});
    auto running = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<int>>(0);
    server.add_route({"GET", "/", answer_ok});
    server.add_route({"GET", "/n/{n}", [running, most](ServerRequest& r) -> host::Task<ServerResponse> {
                        const int now = ++*running;
                        for (int seen = most->load(); now > seen && !most->compare_exchange_weak(seen, now);) {
                        }
                        co_await host::sleep(0.01);
                        --*running;
                        co_return ServerResponse::text(r.path_params.at("n"));
                      }});
    server.listen();
    auto idle = co_await idle_connections(server.port(), kBound);
    std::vector<host::Task<Response>> requests;
    for (int i = 0; i < 24; ++i) requests.push_back(HttpClient().get(server.base_url() + "/n/" + std::to_string(i)));
    auto responses = co_await host::gather(std::move(requests));
    for (int i = 0; i < 24; ++i) EXPECT_EQ(responses[static_cast<std::size_t>(i)].body, std::to_string(i));
    EXPECT_LE(most->load(), kBound);
    EXPECT_GE(most->load(), 1);
    for (auto& connection : idle) CO_EXPECT_EQ(co_await connection->closed_by_server(), true);
    co_await server.stop();
  });
}

TEST(HttpServer, ListensOnAnAddressOrLocalhostAndRefusesATakenPortOrAnotherName) {
  run([]() -> host::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    HttpServer first(executor);
    first.listen("localhost", 0);
    EXPECT_EQ(first.base_url(), "http://localhost:" + std::to_string(first.port()));
    HttpServer second(executor);
    EXPECT_THROW(second.listen("127.0.0.1", first.port()), host::OSError);
    try {
      second.listen("not an address", 0);
      ADD_FAILURE() << "a name other than localhost was taken";
    } catch (const host::ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Invalid listen address 'not an address': give an IP address (such as 127.0.0.1, 0.0.0.0 or ::1) "
                "or localhost");
    }
    co_await first.stop();
  });
}

}  // namespace
}  // namespace net
