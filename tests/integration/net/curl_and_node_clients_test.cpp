// Outside clients (curl, Node's http module) against net::HttpServer.
#include <gtest/gtest.h>

#include "net/testing/async_test.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>

#include "child_process.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "net/http_server.hpp"

// g++ 12 reports Asio's coroutine-frame allocator as mismatched new/delete when it inlines
// deeply enough (a known false positive); nothing here allocates frames by hand.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace net {
namespace {

using testing::collect;
using testing::run;

using testing::ChildResult;
using testing::run_child;


// Serves a fixed set of routes from net::HttpServer and compares what outside programs receive,
// partly byte for byte. The server runs on the executor of the test's own coroutine, so a blocking
// child process goes to another thread through host::to_thread; waiting for it on the loop would
// keep the server from answering. The curl helpers cover programs that run to their end, while the
// stop test holds a Child itself, so that it can stop the server between two reads. Each test
// builds its own server and calls listen before base_url.
host::Task<ChildResult> curl(std::vector<std::string> args, std::string input) {
  // -sS hides the progress meter but keeps error messages. The ten seconds lie below run_child's
  // default of 15, so a stuck curl gives up by itself, with an exit code and a message, before it
  // is killed.
  args.insert(args.begin(), {CURL_PROGRAM, "-sS", "--max-time", "10"});
  // Lambdas are named before they are awaited: g++ 12 mishandles closures (like aggregates) built
  // inside a co_await expression.
  auto job = [args, input] { return run_child(args, input); };
  co_return co_await host::to_thread(std::move(job));
}

host::Task<ChildResult> curl(std::vector<std::string> args) { return curl(std::move(args), std::string()); }

// release holds the /endless stream open, and the other routes ignore it. No test sets it, so that
// stream ends only when the server stops.
std::vector<Route> test_routes(std::shared_ptr<host::AsyncEvent> release) {
  return {
      {"GET", "/json", [](ServerRequest&) -> host::Task<ServerResponse> {
         co_return ServerResponse::json(host::JsonObject{{"message", "Hello, World!"}});
       }},
      {"POST", "/echo", [](ServerRequest& r) -> host::Task<ServerResponse> {
         // The answer is size, first 40 bytes and content type, joined by colons, with "-" for a
         // missing type. The size vouches for a large body without sending it all back.
         co_return ServerResponse::text(std::to_string(r.body.size()) + ":" + r.body.substr(0, 40) + ":" +
                                        r.header("Content-Type").value_or("-"));
       }},
      {"GET", "/events", [](ServerRequest&) -> host::Task<ServerResponse> {
         co_return ServerResponse::sse(host::make_generator<SseEvent>([](host::Yield<SseEvent> yield) -> host::Task<> {
           for (int i = 1; i <= 3; ++i) {
             // The line break in the data forces the server to write two data lines per event:
             // "n=1\nend" becomes "data: n=1" and "data: end".
             SseEvent event_42{.event = "tick", .data = "n=" + std::to_string(i) + "\nend", .id = std::to_string(i)};
             co_await yield(std::move(event_42));
             // The pause sets the events apart in time, which the Node test needs when it expects
             // at least three pieces.
             co_await host::sleep(0.02);
           }
         }));
       }},
      {"GET", "/endless", [release](ServerRequest&) -> host::Task<ServerResponse> {
         co_return ServerResponse::sse(
             host::make_generator<SseEvent>([release](host::Yield<SseEvent> yield) -> host::Task<> {
               SseEvent event_50{.data = "first"};
               co_await yield(std::move(event_50));
               // The generator stays suspended here after its first event. Both lambdas hold their
               // own copy of the shared pointer, so the event outlives the handler call.
               co_await release->wait();
             }));
       }},
  };
}

// The exact bytes both clients must see: the order of the fields and the blank line that closes
// each event are part of the check.
const std::string kEventsWire =
    "event: tick\nid: 1\ndata: n=1\ndata: end\n\n"
    "event: tick\nid: 2\ndata: n=2\ndata: end\n\n"
    "event: tick\nid: 3\ndata: n=3\ndata: end\n\n";

TEST(CurlAgainstServer, WholeAndStreamedBodiesUploadsAndKeepAlive) {
  run([]() -> host::Task<void> {
    HttpServer server(co_await boost::asio::this_coro::executor);
    server.add_routes(test_routes(std::make_shared<host::AsyncEvent>()));
    server.listen();
    const std::string base = server.base_url();

    const std::vector<std::string> args_70 = {"-i", base + "/json"};
    ChildResult whole = co_await curl(args_70);
    EXPECT_EQ(whole.exit_code, 0) << whole.err;
    // rfind from position 0 is a test for the beginning of the text; -i makes curl print the
    // status line and headers ahead of the body.
    EXPECT_EQ(whole.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << whole.out;
    EXPECT_NE(whole.out.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(whole.out.find("\r\n\r\n{\"message\":\"Hello, World!\"}"), std::string::npos);

    const std::vector<std::string> args_76 = {"-H", "Content-Type: application/json", "--data-binary", "{\"a\":1}", base + "/echo"};
    ChildResult posted = co_await curl(args_76);
    // {"a":1} is seven bytes, hence the leading 7.
    EXPECT_EQ(posted.out, "7:{\"a\":1}:application/json");

    // "@-" makes curl read the body from standard input. No content type is given, so curl's
    // default for --data, the form type, is expected in the answer.
    const std::vector<std::string> chunked_args = {"-H", "Transfer-Encoding: chunked", "--data-binary", "@-", base + "/echo"};
    ChildResult chunked = co_await curl(chunked_args,
                                        "sent in chunks");
    EXPECT_EQ(chunked.out, "14:sent in chunks:application/x-www-form-urlencoded");

    const std::string large(300 * 1024, 'z');
    // This header makes curl hold the body back until the server sends an interim 100 answer or a
    // short wait runs out. The body is 300 * 1024 = 307200 bytes.
    const std::vector<std::string> args_84 = {"-H", "Expect: 100-continue", "--data-binary", "@-", base + "/echo"};
    ChildResult continued = co_await curl(args_84, large);
    // Only the digits before the first colon are compared, which shows that the whole upload
    // arrived.
    EXPECT_EQ(continued.out.substr(0, continued.out.find(':')), std::to_string(large.size())) << continued.err;

    // -N turns off curl's output buffering, and -w adds a last line after the body, so the
    // expected output is the events followed by status and type.
    const std::vector<std::string> args_87 = {"-N", "-w", "\n%{http_code} %{content_type}", base + "/events"};
    ChildResult events = co_await curl(args_87);
    EXPECT_EQ(events.exit_code, 0) << events.err;
    EXPECT_EQ(events.out, kEventsWire + "\n200 text/event-stream; charset=utf-8");

    const std::vector<std::string> args_91 = {"-w", "%{num_connects}\n", "-o", "/dev/null", base + "/json", "-o", "/dev/null", base + "/json"};
    ChildResult reuse = co_await curl(args_91);
    // num_connects counts the new connections of each transfer: one for the first request and none
    // for the second, which reused it.
    EXPECT_EQ(reuse.out, "1\n0\n");
    co_await server.stop();
  });
}

TEST(CurlAgainstServer, OversizeRequestsGetClearAnswers) {
  run([]() -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    // Small limits keep the requests small: a header of 4000 characters exceeds 2048, and a body
    // of 5000 bytes exceeds 1024.
    HttpServer server(executor,
                      ServerOptions{.max_header_bytes = 2048, .max_body_bytes = 1024});
    server.add_routes(test_routes(std::make_shared<host::AsyncEvent>()));
    server.listen();
    const std::vector<std::string> args_104 = {"-i", "-H", "X-Big: " + std::string(4000, 'h'), server.base_url() + "/json"};
    ChildResult big_header = co_await curl(args_104);
    EXPECT_EQ(big_header.out.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << big_header.out << big_header.err;
    EXPECT_NE(big_header.out.find("\r\n\r\nRequest Header Fields Too Large"), std::string::npos);

    const std::vector<std::string> args_108 = {"-i", "--data-binary", "@-", server.base_url() + "/echo"};
    ChildResult big_body = co_await curl(args_108, std::string(5000, 'b'));
    EXPECT_EQ(big_body.out.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << big_body.out << big_body.err;
    EXPECT_NE(big_body.out.find("\r\n\r\nPayload Too Large"), std::string::npos);
    co_await server.stop();
  });
}

TEST(CurlAgainstServer, StopEndsAStreamCurlIsReading) {
  run([]() -> host::Task<void> {
    auto release = std::make_shared<host::AsyncEvent>();
    HttpServer server(co_await boost::asio::this_coro::executor);
    server.add_routes(test_routes(release));
    server.listen();
    // Shared, because the two jobs that run on other threads each keep a copy of the pointer.
    auto child = std::make_shared<testing::Child>(
        std::vector<std::string>{CURL_PROGRAM, "-sS", "-N", "--max-time", "10", server.base_url() + "/endless"});
    child->close_stdin();
    auto read_first = [child] { return child->read_line(5.0); };
    // Waiting for the first line makes sure that the stream is under way before stop is called.
    // read_line takes nothing past the line break, so wait collects the rest.
    const std::string first = co_await host::to_thread(std::move(read_first));
    EXPECT_EQ(first, "data: first");
    co_await server.stop();
    auto wait_exit = [child] { return child->wait(5.0); };
    ChildResult rest = co_await host::to_thread(std::move(wait_exit));
    // A cleanly terminated chunked body: curl exits 0 (a cut-off one would be exit 18).
    EXPECT_EQ(rest.exit_code, 0) << rest.err;
  });
}

TEST(NodeClientAgainstServer, KeepAliveAndEventStream) {
  run([]() -> host::Task<void> {
    HttpServer server(co_await boost::asio::this_coro::executor);
    server.add_routes(test_routes(std::make_shared<host::AsyncEvent>()));
    server.listen();
    const std::string base = server.base_url();
    auto run_node = [base] {
      return run_child({NODE_PROGRAM, std::string(NET_PEERS_DIR) + "/node_client.js", base});
    };
    ChildResult node = co_await host::to_thread(std::move(run_node));
    // Checked before the exit code, so that a failing script's error text appears in the report
    // before the assertion ends the test.
    EXPECT_EQ(node.err, "");
    CO_ASSERT_EQ(node.exit_code, 0);
    const auto seen = boost::json::parse(node.out).as_object();
    EXPECT_EQ(seen.at("statuses"), boost::json::parse("[200,200,200]"));
    // The first request opens the connection and the next two are sent over it again.
    EXPECT_EQ(seen.at("reused"), boost::json::parse("[false,true,true]"));
    EXPECT_EQ(seen.at("body").as_string(), "{\"message\":\"Hello, World!\"}");
    EXPECT_EQ(seen.at("eventsType"), "text/event-stream; charset=utf-8");
    EXPECT_EQ(std::string(seen.at("events").as_string()), kEventsWire);
    EXPECT_GE(seen.at("eventsPieces").as_int64(), 3);   // one piece per event at least: flushed as produced
    co_await server.stop();
  });
}

}  // namespace
}  // namespace net
