// net::HttpClient against a plain Node.js http(s) server in another process.
#include <gtest/gtest.h>

#include "net/testing/async_test.hpp"

#include <chrono>

#include "child_process.hpp"
#include "host/errors.hpp"
#include "host/task.hpp"
#include "net/http_client.hpp"
#include "net/testing/self_signed_cert.hpp"

// g++ 12 reports Asio's coroutine-frame allocator as mismatched new/delete when it inlines
// deeply enough (a known false positive); nothing here allocates frames by hand.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace net {
namespace {

using testing::collect;
using testing::run;

// The Node server of node_peer.js, started for one test and ended with it.
class NodePeer {
 public:
  // Takes the peer's first output line as its port, waiting up to ten seconds. An empty line means
  // that it ended or stayed silent; the throw then destroys child_, which kills the process.
  explicit NodePeer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {NODE_PROGRAM, std::string(NET_PEERS_DIR) + "/node_peer.js"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<testing::Child>(argv);
    port_ = child_->read_line(10.0);
    if (port_.empty()) throw std::runtime_error("node peer did not start");
  }
  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + port_ + path;
  }

 private:
  std::unique_ptr<testing::Child> child_;
  // Kept as text because it is only pasted into URLs.
  std::string port_;
};



TEST(ClientAgainstNode, WholeStreamedSseAndNdjsonBodies) {
  NodePeer node;
  run([&]() -> host::Task<void> {
    HttpClient client;
    Response whole = co_await client.get(node.url("/whole"));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.json().at("hello"), "world");
    EXPECT_EQ(whole.header("x-multi"), "a, b");

    const host::Json payload = host::JsonObject{{"k", "v"}};
    const Headers custom = {{"X-Custom", "1"}};
    // The query is already percent-encoded and must reach the server unchanged: decoding it, or
    // encoding the % again, would break the comparison of "url" below.
    Response echoed = co_await client.post_json(node.url("/echo?q=a%20b"), payload, custom);
    const host::Json echoed_json = echoed.json();
    const auto& seen = echoed_json.as_object();
    EXPECT_EQ(seen.at("method"), "POST");
    EXPECT_EQ(seen.at("url"), "/echo?q=a%20b");
    EXPECT_EQ(seen.at("body"), "{\"k\":\"v\"}");
    EXPECT_EQ(seen.at("headers").at("content-type"), "application/json");
    // {"k":"v"} is nine bytes: two braces, a colon and two quoted letters of three bytes each.
    EXPECT_EQ(seen.at("headers").at("content-length"), "9");
    EXPECT_EQ(seen.at("headers").at("x-custom"), "1");
    EXPECT_EQ(std::string(seen.at("headers").at("host").as_string()), node.url("").substr(7));

    // The request is a named local that is moved in, because g++ 12 mishandles aggregates built
    // inside a co_await expression.
    Request request_69_0{.url = node.url("/chunked")};
    auto pieces_stream = co_await client.open_stream(std::move(request_69_0));
    auto pieces = co_await collect(pieces_stream.chunks());
    // Network reads may merge or split what the server wrote, so only a lower bound is checked
    // here and the exact text after joining.
    EXPECT_GE(pieces.size(), 2u);
    std::string joined;
    for (const auto& p : pieces) joined += p;
    EXPECT_EQ(joined, "one,two,three");

    Request request_75_0{.url = node.url("/sse")};
    auto events_stream = co_await client.open_stream(std::move(request_75_0));
    auto events = co_await collect(events_stream.sse_events());
    // By the SSE rules "message" is the type of an event that names none, and an id stays in force
    // until another replaces it, which agrees with the three rows that hold "7".
    const std::vector<SseEvent> expected = {
        {"greet", "line one\nline two", std::nullopt, std::nullopt},
        {"message", "crlf", "7", std::nullopt},
        {"message", "split across writes", "7", std::nullopt},
        {"message", "last without blank line", "7", 2500},
    };
    EXPECT_EQ(events, expected);

    Request request_84_0{.url = node.url("/ndjson")};
    auto values_stream = co_await client.open_stream(std::move(request_84_0));
    auto values = co_await collect(values_stream.ndjson());
    // The size has to be settled before values[2] is read, as a shorter list would be indexed past
    // its end.
    CO_ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[2].at("n").as_int64(), 3);
  });
}

TEST(ClientAgainstNode, RedirectsTimeOutsAndPeersThatStopMidStream) {
  NodePeer node;
  run([&]() -> host::Task<void> {
    HttpClient client;
    Response followed = co_await client.get(node.url("/redirect?n=3"));
    EXPECT_EQ(followed.body, "arrived");
    // The response reports the address it finally came from. The count in the query falls from 3
    // to 0, so three redirects were followed.
    EXPECT_EQ(followed.url, node.url("/redirect?n=0"));
    // With following turned off, the first 302 is handed back as it is, its Location still
    // relative and one step down at n=2.
    Request request_97_0{.url = node.url("/redirect?n=3"), .options = RequestOptions{.follow_redirects = false}};
    Response first_hop = co_await client.request(std::move(request_97_0));
    EXPECT_EQ(first_hop.status, 302);
    EXPECT_EQ(first_hop.header("location"), "/redirect?n=2");
    // The chain needs three hops, so a limit of two must end in an exception and not in the last
    // 302.
    Request request_100_0{.url = node.url("/redirect?n=3"), .options = RequestOptions{.max_redirects = 2}};
    CO_EXPECT_THROW(co_await client.request(std::move(request_100_0)),
                 TooManyRedirects);

    HttpClient impatient(RequestOptions{.timeout = 0.3});
    const auto start = std::chrono::steady_clock::now();
    CO_EXPECT_THROW(co_await impatient.get(node.url("/slow")), host::TimeoutError);
    // The bound lies well above the 0.3 seconds allowed, to leave room for a slow machine while
    // still showing that the client's own limit ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    Request request_107_0{.url = node.url("/stall")};
    auto stalled = co_await impatient.open_stream(std::move(request_107_0));
    auto chunks = stalled.chunks();
    // The first piece arrives within the limit and is delivered. The limit then applies again to
    // the wait for the next piece, so a stream that goes quiet fails too.
    CO_EXPECT_EQ(co_await chunks.next(), std::optional<std::string>("first"));
    CO_EXPECT_THROW(co_await chunks.next(), host::TimeoutError);

    // A body that breaks off is an error for get; the part that did arrive is not returned as a
    // response.
    CO_EXPECT_THROW(co_await client.get(node.url("/cut")), host::ConnectionError);
    Request request_113_0{.url = node.url("/cut-chunked")};
    auto cut = co_await client.open_stream(std::move(request_113_0));
    auto cut_events = cut.sse_events();
    // An event completed before the break is still handed out, and the failure shows only on the
    // following next().
    CO_EXPECT_EQ((co_await cut_events.next())->data, "one");
    CO_EXPECT_THROW(co_await cut_events.next(), host::ConnectionError);
  });
}

TEST(ClientAgainstNode, HttpsWithACertificateMadeForTheTest) {
  const testing::SelfSignedCert cert("DNS:localhost,IP:127.0.0.1");
  NodePeer node({"--tls", cert.cert_file(), cert.key_file()});
  run([&]() -> host::Task<void> {
    HttpClient trusting(RequestOptions{.ca_file = cert.cert_file()});
    Response whole = co_await trusting.get(node.url("/whole", "https"));
    EXPECT_EQ(whole.json().at("hello"), "world");
    Request request_127_0{.url = node.url("/sse", "https")};
    auto events_stream = co_await trusting.open_stream(std::move(request_127_0));
    auto events = co_await collect(events_stream.sse_events());
    // Only the number of events is checked over TLS; their contents are compared in the plain HTTP
    // test.
    EXPECT_EQ(events.size(), 4u);
    try {
      co_await HttpClient().get(node.url("/whole", "https"));
      // Reached only when get did not throw, which means that the handshake went through without
      // the test's certificate being known.
      ADD_FAILURE() << "an unknown certificate was accepted";
    } catch (const host::ConnectionError& error) {
      EXPECT_NE(std::string(error.what()).find("certificate verify failed"), std::string::npos) << error.what();
    }
    // The same server answers once verification is off, so the refusal above came from the
    // certificate and not from the connection.
    HttpClient client_135(RequestOptions{.verify_tls = false});
    CO_EXPECT_EQ((co_await client_135.get(node.url("/whole", "https"))).status, 200);
  });
}

}  // namespace
}  // namespace net
