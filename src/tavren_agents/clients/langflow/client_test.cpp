// The Langflow client against a fake server on loopback: what each request sends, what the
// answers become, the errors and their log lines, and that the API key never reaches a log.
#include "tavren_agents/clients/langflow/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <exception>
#include <functional>

#include "host/errors.hpp"
#include "host/logging.hpp"
#include "net/connection_pool.hpp"
#include "net/testing/async_test.hpp"
#include "net/testing/connection_counter.hpp"
#include "net/url.hpp"
#include "tavren_agents/clients/langflow/testing/fake_langflow_server.hpp"
#include "tavren_agents/clients/langflow/testing/langflow_test_support.hpp"
#include "tavren_agents/utils/testing/log_capture.hpp"

namespace tavren_agents::clients::langflow {
namespace {

using host::LogLevel;
using net::testing::ConnectionCounter;
using testing::FakeLangflowServer;
using utils::testing::LogCapture;
using testing::EnvVar;
using testing::error_text;
using testing::with_server;

// The tests capture log lines under this name. If it stopped matching the logger the client writes
// to, checks that expect a line would fail, but those that expect no warnings would pass without
// proving anything.
constexpr const char* CLIENT_LOGGER = "tavren_agents.clients.langflow.client";
// Compared with the x-api-key header a request carries, and searched for in the captured logs, so
// it has to be a text that no ordinary log line would contain.
constexpr const char* KEY = "secret-key-123";

// The key is always given here, so that a test using this helper does not depend on
// LANGFLOW_API_KEY in the environment. Passing std::nullopt as the flow gives a client that has to
// be told the flow with each call.
LangflowApiClient client_for(const std::string& base_url, std::optional<std::string> flow = "flow-1") {
  LangflowApiClientOptions options;
  options.flow_id = std::move(flow);
  options.base_url = base_url;
  options.api_key = KEY;
  return LangflowApiClient(std::move(options));
}

// The address of a server that has stopped: nothing listens there.
std::string closed_address() {
  // Listening first makes the system hand out a real port. The address is copied into a string
  // before the stop, and a later connection to it should then be refused.
  return net::testing::run([]() -> host::Task<std::string> {
    FakeLangflowServer server(co_await boost::asio::this_coro::executor);
    server.listen();
    std::string address = server.base_url();
    co_await server.stop();
    co_return address;
  });
}

TEST(LangflowApiClientSettings, BaseUrlKeyAndFlow) {
  // All three trailing slashes go, not just one, so that appending "/api/v1/run/..." later leaves
  // a single slash after the host.
  LangflowApiClient trailing = client_for("http://h:1///");
  EXPECT_EQ(trailing.base_url, "http://h:1");
  // An empty URL counts as no URL: both forms fall back to the default.
  EXPECT_EQ(LangflowApiClient::_resolve_base_url(""), DEFAULT_LANGFLOW_BASE_URL());
  EXPECT_EQ(LangflowApiClient::_resolve_base_url(std::nullopt), DEFAULT_LANGFLOW_BASE_URL());
  {
    // Read once: a later change of the environment does not move it.
    const std::string first = DEFAULT_LANGFLOW_BASE_URL();
    // The default is read before this change; read only afterwards, the two values could agree
    // without showing that the first one is kept.
    EnvVar changed("LANGFLOW_BASE_URL", "http://elsewhere");
    EXPECT_EQ(DEFAULT_LANGFLOW_BASE_URL(), first);
  }
  {
    // An empty key counts as not given and falls back to the environment, while a key that is
    // given wins over the variable.
    EnvVar key("LANGFLOW_API_KEY", "from-env");
    EXPECT_EQ(LangflowApiClient::_resolve_api_key(""), "from-env");
    EXPECT_EQ(LangflowApiClient::_resolve_api_key("given"), "given");
  }
  // The cast is needed because nullptr and "" have different types, from which the braced list
  // could not deduce one element type. Both an unset and an empty variable must end in the same
  // error.
  for (const char* unset_or_empty : {static_cast<const char*>(nullptr), ""}) {
    EnvVar key("LANGFLOW_API_KEY", unset_or_empty);
    EXPECT_EQ(error_text<host::ValueError>([] { LangflowApiClient client; }),
              "LANGFLOW_API_KEY not found. Please provide via config or environment variable.");
  }

  // Capturing starts before the client is built, because the line checked below is written during
  // construction. A missing flow id appears in it as None.
  LogCapture logs(CLIENT_LOGGER);
  LangflowApiClient no_flow = client_for("http://h:1", std::nullopt);
  EXPECT_TRUE(logs.contains(LogLevel::INFO, "Initialized Langflow API client for flow None at http://h:1"));
  // The id passed in comes first, then the client's own, and with neither there is an error. An
  // empty id counts as not passed: with "own" configured, "" gives "own" and "other" gives
  // "other".
  EXPECT_EQ(no_flow._ensure_flow_id("explicit"), "explicit");
  EXPECT_EQ(error_text<host::ValueError>([&] { no_flow._ensure_flow_id(""); }), "Flow ID is required");
  LangflowApiClient with_flow = client_for("http://h:1", "own");
  EXPECT_EQ(with_flow._ensure_flow_id("other"), "other");
  EXPECT_EQ(with_flow._ensure_flow_id(""), "own");

  EXPECT_EQ(with_flow.client_kwargs.timeout, 360.0);
  EXPECT_FALSE(with_flow.client_kwargs.trust_env);
  EXPECT_TRUE(with_flow.client_kwargs.follow_redirects);
  // Each value here differs from the defaults checked above (5.0 against 360.0, true against
  // false, false against true), so a setting that is not carried over to the request shows up.
  LangflowApiClientOptions options;
  options.api_key = KEY;
  options.httpx_client_options = agent::HttpxClientOptions{5.0, true, false, {}};
  LangflowApiClient tuned(std::move(options));
  net::RequestOptions request = tuned.client_kwargs.to_request_options();
  EXPECT_EQ(request.timeout, 5.0);
  // The single timeout setting also bounds connecting, so 5.0 has to arrive in both fields.
  EXPECT_EQ(request.connect_timeout, 5.0);
  EXPECT_TRUE(request.trust_env);
  EXPECT_FALSE(request.follow_redirects);
}

// The steps build on each other: the map has to be filled, cleared and found empty in this order
// for the later checks to mean anything.
TEST(LangflowApiClientSettings, SessionsPerThread) {
  LangflowApiClient client = client_for("http://h:1");
  LogCapture logs(CLIENT_LOGGER);
  const std::string first = client.get_or_create_session("t1");
  // 36 characters is the length of a UUID written with its hyphens; only the length is checked,
  // not the format.
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(client.get_or_create_session("t1"), first);
  EXPECT_TRUE(logs.contains(LogLevel::DEBUG, "Created new session " + first + " for thread t1"));
  // Clearing forgets the mapping, so the same thread gets a new id afterwards instead of its old
  // one.
  client.clear_session("t1");
  EXPECT_NE(client.get_or_create_session("t1"), first);
  // The call before this stored a session for t1 again. Without this clearing, the check that the
  // map is empty would fail because of t1 and say nothing about calls without a thread.
  client.clear_all_sessions();
  // An empty or missing thread id gets a new session each time, and none is stored: otherwise
  // unrelated callers without a thread would share one conversation.
  EXPECT_NE(client.get_or_create_session(""), client.get_or_create_session(std::nullopt));
  EXPECT_TRUE(client.sessions.empty());
  // Clearing a thread that has no session writes no DEBUG line, which the unchanged count shows.
  const std::size_t before = logs.at(LogLevel::DEBUG).size();
  client.clear_session("unknown");
  EXPECT_EQ(logs.at(LogLevel::DEBUG).size(), before);
  // Unlike clearing one unknown thread, clearing everything is logged even though the map is
  // already empty here.
  client.clear_all_sessions();
  EXPECT_EQ(logs.at(LogLevel::DEBUG).back(), "Cleared all sessions");
}

TEST(LangflowApiClientSettings, RequestBuilders) {
  LangflowApiClient client = client_for("http://h:1");
  EXPECT_EQ(client._build_url(), "http://h:1/api/v1/run/flow-1");
  EXPECT_EQ(client._build_url("other", true), "http://h:1/api/v1/run/other?stream=true");
  // The flow id stays one path segment of the run's URL.
  const std::pair<const char*, const char*> ids[] = {
      {"a/b", "a%2Fb"},           {"x?stream=false", "x%3Fstream%3Dfalse"}, {"x#frag", "x%23frag"},
      {"..", "%2E%2E"},           {".", "%2E"},                             {"../../admin", "..%2F..%2Fadmin"},
      {"flow 1%", "flow%201%25"}, {"my.flow-1_~", "my.flow-1_~"}};
  for (const auto& [id, segment] : ids) {
    const std::string url = client._build_url(id);
    // Slashes, question marks and hashes must be escaped, or an id could change the path, the
    // query or the fragment. "." and ".." are escaped although they hold only unreserved
    // characters, since as whole segments they would mean a directory step. In "../../admin"
    // escaping the slashes is enough: "..%2F..%2Fadmin" is one segment and no longer a step.
    EXPECT_EQ(url, std::string("http://h:1/api/v1/run/") + segment) << id;
    // Parsing the built URL again shows that the parser neither undoes the escapes nor resolves
    // dots, so the target put on the wire is the one that was built.
    EXPECT_EQ(net::parse_url(url).target, std::string("/api/v1/run/") + segment) << id;
  }
  const net::Headers expected = {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"x-api-key", KEY}};
  EXPECT_EQ(client._build_headers(), expected);
  // The payload is compared as text, so the order of its members counts too, not just their
  // values.
  EXPECT_EQ(host::to_json_text(LangflowApiClient::_build_payload("hi", "s1")),
            R"({"output_type":"chat","input_type":"chat","input_value":"hi","session_id":"s1"})");
  // An empty session id leaves the member out altogether; it is not sent as an empty string.
  EXPECT_EQ(host::to_json_text(LangflowApiClient::_build_payload("hi", "")),
            R"({"output_type":"chat","input_type":"chat","input_value":"hi"})");
}

TEST(LangflowApiClientRuns, CallFlowSendsTheRunAndReturnsTheAnswer) {
  with_server([](FakeLangflowServer& server) -> host::Task<void> {
    // The extra slash checks the joining of base URL and path on the wire: the target below must
    // start with one slash, not two.
    LangflowApiClient client = client_for(server.base_url() + "/");
    LogCapture logs(CLIENT_LOGGER);
    host::Json answer = co_await client.call_flow("hello", "s-1");
    EXPECT_EQ(answer, host::parse_json(FakeLangflowServer::run_answer("Hello from the flow")));
    // The check has to stop the test before requests[0] is read. The plain ASSERT macros leave
    // with a return statement, which a coroutine does not accept, hence the CO_ form.
    CO_ASSERT_EQ(server.requests.size(), 1u);
    // This refers into the vector of requests. The second call below appends to it and may move
    // its elements, so use the reference only before that call.
    const auto& sent = server.requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/api/v1/run/flow-1");
    EXPECT_EQ(net::find_header(sent.headers, "content-type"), "application/json");
    EXPECT_EQ(net::find_header(sent.headers, "accept"), "application/json");
    EXPECT_EQ(net::find_header(sent.headers, "x-api-key"), KEY);
    EXPECT_EQ(sent.body, R"({"output_type":"chat","input_type":"chat","input_value":"hello","session_id":"s-1"})");
    EXPECT_TRUE(logs.contains(LogLevel::DEBUG, "Calling flow flow-1 with non-streaming mode"));

    // A flow given to the call wins over the client's.
    co_await client.call_flow("x", std::nullopt, "other");
    // With no session given and "other" as the flow, the target names "other" although the client
    // was built for flow-1.
    EXPECT_EQ(server.requests.back().target, "/api/v1/run/other");
  });
}

TEST(LangflowApiClientRuns, CallFlowFailures) {
  with_server([](FakeLangflowServer& server) -> host::Task<void> {
    LangflowApiClient no_flow = client_for(server.base_url(), std::nullopt);
    CO_EXPECT_THROW(co_await no_flow.call_flow("x"), host::ValueError);
    // The missing flow is found before anything is sent, so the server has recorded no request.
    EXPECT_TRUE(server.requests.empty());

    LangflowApiClient client = client_for(server.base_url());
    LogCapture logs(CLIENT_LOGGER);
    // An error status passes through to the caller as HttpStatusError and is logged on the way,
    // rather than being turned into an answer.
    server.run_reply = {404, R"({"detail":"Flow not found"})"};
    CO_EXPECT_THROW(co_await client.call_flow("x"), net::HttpStatusError);
    EXPECT_TRUE(logs.contains(LogLevel::ERROR, "HTTP error during flow execution: "));

    // The status is 200 here, so the call gets past the status check and fails on the body
    // instead.
    server.run_reply = {200, "not json", "text/plain"};
    // Stays empty if the call does not throw, and the check on its beginning then fails, so a
    // missing exception is noticed as well.
    std::string text;
    try {
      co_await client.call_flow("x");
    } catch (const host::ValueError& e) {
      text = e.what();
    }
    EXPECT_TRUE(text.starts_with("Failed to parse flow response: ")) << text;
    EXPECT_TRUE(logs.contains(LogLevel::ERROR, "Error parsing flow response: "));
  });
}

TEST(LangflowApiClientRuns, StreamFlowHandsOnEachJsonLine) {
  with_server([](FakeLangflowServer& server) -> host::Task<void> {
    // Seven lines give three values. The empty and the blank line are dropped in silence, "not
    // json" and the line with the "data:" prefix are dropped with a warning, and the array is
    // handed on although it is not an event object.
    server.stream_lines = {FakeLangflowServer::message_line("Hi"), "", "   ", "not json",
                           "data: {\"event\": \"end\"}", "[1, 2]", FakeLangflowServer::end_line()};
    LangflowApiClient client = client_for(server.base_url());
    LogCapture logs(CLIENT_LOGGER);
    auto stream = client.stream_flow("hello", "s-1");
    EXPECT_TRUE(server.requests.empty());  // nothing is sent before the first read
    // Reading to the end drives the whole request, from sending it to closing it; the log lines
    // and the recorded request can be checked only afterwards.
    std::vector<host::Json> values = co_await net::testing::collect(std::move(stream));
    CO_ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0], host::parse_json(FakeLangflowServer::message_line("Hi")));
    EXPECT_EQ(values[1], host::parse_json("[1, 2]"));
    EXPECT_EQ(values[2], host::parse_json(FakeLangflowServer::end_line()));
    // Comparing the complete list, rather than searching it, also shows that the blank lines
    // caused no warning.
    EXPECT_EQ(logs.at(LogLevel::WARNING), (std::vector<std::string>{"Skipping non-JSON line: not json",
                                                                    "Skipping non-JSON line: data: {\"event\": \"end\"}"}));
    EXPECT_TRUE(logs.contains(LogLevel::DEBUG, "Calling flow flow-1 with streaming mode"));
    CO_ASSERT_EQ(server.requests.size(), 1u);
    EXPECT_EQ(server.requests[0].target, "/api/v1/run/flow-1?stream=true");
    EXPECT_EQ(net::find_header(server.requests[0].headers, "x-api-key"), KEY);
  });
}

TEST(LangflowApiClientRuns, StreamFlowFailuresAndEarlyClose) {
  with_server([](FakeLangflowServer& server) -> host::Task<void> {
    LangflowApiClient client = client_for(server.base_url());
    LogCapture logs(CLIENT_LOGGER);
    server.stream_status = 500;
    auto failing = client.stream_flow("x");
    // The stream does its work lazily, so the error status surfaces at the first read and not when
    // stream_flow is called.
    CO_EXPECT_THROW(co_await failing.next(), net::HttpStatusError);
    EXPECT_TRUE(logs.contains(LogLevel::ERROR, "HTTP error during streaming: "));

    // A reader that stops early closes the connection: the server's body ends at once.
    server.stream_status = 200;
    server.stream_lines = {FakeLangflowServer::message_line("one"), FakeLangflowServer::message_line("two")};
    // Without this the server would end the body by itself after the two lines, and the count
    // below would reach 1 whether or not the client closed the connection.
    server.hold_stream_open = true;
    {
      auto stream = client.stream_flow("x");
      auto first = co_await stream.next();
      EXPECT_TRUE(first.has_value());
      co_await stream.close();
    }
    // Waits for about 2 seconds at most (200 times 0.01), well under the 10 seconds for which the
    // server holds the body open. A count of 1 within that time therefore comes from the client
    // leaving. The failed stream above is not counted, because a status other than 200 starts no
    // streamed body.
    for (int i = 0; i < 200 && server.streams_ended == 0; ++i) co_await host::sleep(0.01);
    EXPECT_EQ(server.streams_ended, 1);
  });
}

// Every operation opens a connection of its own and closes it when it ends, on every path: a
// run's POST then never goes out on a connection its server has just closed.
TEST(LangflowApiClientConnections, EachOperationOpensAndClosesItsOwn) {
  with_server([](FakeLangflowServer& server) -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    // Idle connections kept longer than the waits below, so that one left in the pool shows.
    net::PoolLimits limits = net::ConnectionPool::of(executor).limits();
    limits.idle_timeout = 60;
    // The limits are read, changed in one field and set again, so the others keep their values.
    // This has to happen before the first operation, whose connection would otherwise fall under
    // the shorter idle time.
    net::ConnectionPool::of(executor).set_limits(limits);
    ConnectionCounter counter(executor, server.port());
    // The client talks to the counter's address instead of the server's, so that its connections
    // are the ones counted.
    LangflowApiClient client = client_for(counter.base_url());
    server.stream_lines = {FakeLangflowServer::message_line("one"), FakeLangflowServer::end_line()};

    struct Operation {
      const char* name;
      std::function<host::Task<void>()> run;
    };
    // These lambdas are coroutines and reach their captures through the closure object, so the
    // array must live until each run has been awaited. The order matters as well, since the
    // operations change the server's script and do not all put it back.
    const Operation operations[] = {
        {"run", [&]() -> host::Task<void> { co_await client.call_flow("x"); }},
        {"run answered 404",
         [&]() -> host::Task<void> {
           // Left at 404 afterwards: the later operations do not ask for a plain run, and streamed
           // runs do not look at this reply.
           server.run_reply = {404, R"({"detail":"Flow not found"})"};
           CO_EXPECT_THROW(co_await client.call_flow("x"), net::HttpStatusError);
         }},
        {"stream read to its end", [&]() -> host::Task<void> { co_await net::testing::collect(client.stream_flow("x")); }},
        {"stream answered 500",
         [&]() -> host::Task<void> {
           server.stream_status = 500;
           auto stream = client.stream_flow("x");
           CO_EXPECT_THROW(co_await stream.next(), net::HttpStatusError);
           // Put back because the next operation needs a stream that starts normally.
           server.stream_status = 200;
         }},
        {"stream its reader closes early",
         [&]() -> host::Task<void> {
           // Stays on for the rest of the list. The operation that reads a stream to its end
           // therefore comes earlier; after this one it would wait out the server's 10 seconds.
           server.hold_stream_open = true;
           auto stream = client.stream_flow("x");
           auto first = co_await stream.next();
           EXPECT_TRUE(first.has_value());
           co_await stream.close();
         }},
        {"flow listing", [&]() -> host::Task<void> { co_await client.get_flows(); }},
        {"health check", [&]() -> host::Task<void> { CO_EXPECT_EQ(co_await client.health_check(), true); }},
    };
    int opened = 0;
    for (const Operation& operation : operations) {
      co_await operation.run();
      // The count must grow by exactly one per operation: less would mean that a connection was
      // reused, more that an operation opened several. Since accepted connections add up, the
      // third operation has to leave it at 3.
      EXPECT_EQ(counter.accepted(), ++opened) << operation.name;
      // Checked before the next operation starts, so that a connection left open is blamed on the
      // operation that opened it. The wait of 5 seconds is shorter than the idle time of 60, so
      // the pool cannot hide a leftover by expiring it.
      const bool closed = co_await counter.all_closed(5.0);
      EXPECT_TRUE(closed) << operation.name;
    }
    EXPECT_EQ(net::ConnectionPool::of(executor).stats().reused, 0u);
  });
}

TEST(LangflowApiClientRuns, ParseStreamEvent) {
  LangflowApiClient client = client_for("http://h:1");
  struct Case {
    const char* incoming;
    const char* parsed;  // null: nothing
  };
  // A missing field and a null one differ: without data the sender becomes "Unknown" and the
  // content "", while an explicit null stays null. Other events keep their name in event_type and
  // show the whole event as Python-style text in content. An array, or data that is not an object,
  // gives nothing.
  const Case cases[] = {
      {R"({"event":"add_message","data":{"sender":"Machine","text":"Hi"}})",
       R"({"type":"add_message","sender":"Machine","content":"Hi","raw":{"event":"add_message","data":{"sender":"Machine","text":"Hi"}}})"},
      {R"({"event":"add_message"})", R"({"type":"add_message","sender":"Unknown","content":"","raw":{"event":"add_message"}})"},
      {R"({"event":"add_message","data":{"sender":null,"text":null}})",
       R"({"type":"add_message","sender":null,"content":null,"raw":{"event":"add_message","data":{"sender":null,"text":null}}})"},
      {R"({"event":"end","data":{"x":1}})",
       R"({"type":"end","content":"Stream completed","final":true,"raw":{"event":"end","data":{"x":1}}})"},
      {R"({"event":"token","data":{"chunk":"a"}})",
       R"({"type":"unknown","event_type":"token","content":"{'event': 'token', 'data': {'chunk': 'a'}}","raw":{"event":"token","data":{"chunk":"a"}}})"},
      {R"({"x":1})", R"({"type":"unknown","event_type":null,"content":"{'x': 1}","raw":{"x":1}})"},
      {"[1,2]", nullptr},
      {R"({"event":"add_message","data":"text"})", nullptr},
  };
  LogCapture logs(CLIENT_LOGGER);
  for (const auto& c : cases) {
    auto parsed = client.parse_stream_event(host::parse_json(c.incoming));
    if (c.parsed) {
      // Ends the test here if there is no value, as the next line reads through the optional.
      ASSERT_TRUE(parsed.has_value()) << c.incoming;
      EXPECT_EQ(host::to_json_text(*parsed), c.parsed);
    } else {
      EXPECT_FALSE(parsed.has_value()) << c.incoming;
    }
  }
  // One warning for each of the two inputs that give nothing; events of an unknown type are passed
  // on without one.
  EXPECT_EQ(logs.at(LogLevel::WARNING).size(), 2u);
  EXPECT_TRUE(logs.contains(LogLevel::WARNING, "Error parsing stream event: "));
}

TEST(LangflowApiClientFlows, QueryPagingAndAnswerShapes) {
  with_server([](FakeLangflowServer& server) -> host::Task<void> {
    LangflowApiClient client = client_for(server.base_url());
    LogCapture logs(CLIENT_LOGGER);
    // A bare array is taken as the list of flows itself.
    server.flows_reply = {200, R"([{"id":"f1"},{"id":"f2"}])"};
    host::JsonArray flows = co_await client.get_flows();
    EXPECT_EQ(host::to_json_text(flows), R"([{"id":"f1"},{"id":"f2"}])");
    CO_ASSERT_EQ(server.requests.size(), 1u);
    EXPECT_EQ(server.requests[0].method, "GET");
    // The defaults are all sent explicitly and in this order, while project_id is absent as long
    // as it is not set.
    EXPECT_EQ(server.requests[0].target,
              "/api/v1/flows/?remove_example_flows=false&components_only=false&get_all=true&header_flows=false"
              "&page=1&size=50");
    EXPECT_EQ(net::find_header(server.requests[0].headers, "x-api-key"), KEY);

    GetFlowsOptions options;
    options.project_id = "p1";
    options.get_all = false;
    options.page = 2;
    // A large size is warned about but still sent as given, as size=1001 in the target below
    // shows.
    options.size = 1001;
    // In an object the list is taken from its "flows" member, so this answer is a valid empty
    // result.
    server.flows_reply = {200, R"({"flows":[]})"};
    flows = co_await client.get_flows(options);
    EXPECT_TRUE(flows.empty());
    EXPECT_TRUE(server.requests.back().target.ends_with("&get_all=false&header_flows=false&page=2&size=1001&project_id=p1"));
    EXPECT_TRUE(logs.contains(LogLevel::WARNING, "Large page size requested: 1001"));

    GetAllFlowsOptions all;
    // An empty project id counts as none and must not appear in the query, not even as an empty
    // parameter.
    all.project_id = "";
    all.remove_example_flows = true;
    // The array under "items" is not picked up: an object without "flows" gives an empty list and
    // a warning that names its keys.
    server.flows_reply = {200, R"({"items":[1],"total":1})"};
    flows = co_await client.get_all_flows(all);
    EXPECT_TRUE(flows.empty());
    EXPECT_EQ(server.requests.back().query.at("remove_example_flows"), "true");
    EXPECT_EQ(server.requests.back().query.count("project_id"), 0u);
    EXPECT_TRUE(logs.contains(LogLevel::WARNING, "Unexpected response format: dict"));
    EXPECT_TRUE(logs.contains(LogLevel::WARNING, "Response keys: ['items', 'total']"));

    // Valid JSON that is neither array nor object also gives an empty list rather than an error,
    // and there are no keys to name in the log.
    server.flows_reply = {200, "5"};
    flows = co_await client.get_flows();
    EXPECT_TRUE(flows.empty());
    EXPECT_TRUE(logs.contains(LogLevel::WARNING, "Response keys: Not a dict"));
  });
}

TEST(LangflowApiClientFlows, Failures) {
  // Both values are out of range here, yet the message is about the page, which shows that the
  // page is checked first.
  EXPECT_EQ(error_text<host::ValueError>([] { LangflowApiClient::_validate_pagination_params(0, 0); }),
            "page must be >= 1");
  EXPECT_EQ(error_text<host::ValueError>([] { LangflowApiClient::_validate_pagination_params(1, 0); }),
            "size must be >= 1");
  with_server([](FakeLangflowServer& server) -> host::Task<void> {
    LangflowApiClient client = client_for(server.base_url());
    LogCapture logs(CLIENT_LOGGER);
    GetFlowsOptions bad_page;
    bad_page.page = 0;
    CO_EXPECT_THROW(co_await client.get_flows(bad_page), host::ValueError);
    // The bad page is rejected before a request goes out.
    EXPECT_TRUE(server.requests.empty());

    server.flows_reply = {401, R"({"detail":"no"})"};
    CO_EXPECT_THROW(co_await client.get_flows(), net::HttpStatusError);
    EXPECT_TRUE(logs.contains(LogLevel::ERROR, "HTTP error retrieving flows: "));
    EXPECT_TRUE(logs.contains(LogLevel::ERROR, "Response status: 401"));

    // A success status with a body that is not JSON. The error text carries two prefixes, because
    // the parse failure is wrapped once more as an unexpected error of the request.
    server.flows_reply = {200, "<html>oops</html>", "text/html"};
    std::string text;
    try {
      co_await client.get_flows();
    } catch (const host::ValueError& e) {
      text = e.what();
    }
    EXPECT_TRUE(text.starts_with("Unexpected error during flows request: Failed to parse flows response: ")) << text;
    EXPECT_TRUE(logs.contains(LogLevel::ERROR, "Failed to parse JSON response: "));
    EXPECT_TRUE(logs.contains(LogLevel::WARNING, "Response body: <html>oops</html>..."));
  });
  net::testing::run([]() -> host::Task<void> {
    LangflowApiClient refused = client_for(closed_address());
    LogCapture logs(CLIENT_LOGGER);
    CO_EXPECT_THROW(co_await refused.get_flows(), host::ConnectionError);
    // The connection was refused, so there is no response whose status could be logged, and the
    // line has to cope with that.
    EXPECT_TRUE(logs.contains(LogLevel::ERROR, "Response status: Unknown"));
  });
}

TEST(LangflowApiClientHealth, StatusAndFailures) {
  with_server([](FakeLangflowServer& server) -> host::Task<void> {
    LangflowApiClient client = client_for(server.base_url());
    LogCapture logs(CLIENT_LOGGER);
    // Only 200 counts as healthy: 204 is a success status too, but gives false just like 503.
    const std::pair<int, bool> cases[] = {{200, true}, {204, false}, {503, false}};
    for (const auto& [status, healthy] : cases) {
      server.health_status = status;
      CO_EXPECT_EQ(co_await client.health_check(), healthy);
    }
    // An unhealthy status is an ordinary answer and causes no warning; warnings are for checks
    // that could not get an answer.
    EXPECT_TRUE(logs.at(LogLevel::WARNING).empty());
    const auto& sent = server.requests.back();
    EXPECT_EQ(sent.target, "/health");
    EXPECT_EQ(net::find_header(sent.headers, "x-api-key"), KEY);
    // The check is a GET without a body, so it sends the key but no content type.
    EXPECT_FALSE(net::find_header(sent.headers, "content-type").has_value());
  });
  net::testing::run([]() -> host::Task<void> {
    LogCapture logs(CLIENT_LOGGER);
    LangflowApiClient refused = client_for(closed_address());
    CO_EXPECT_FALSE(co_await refused.health_check());
    LangflowApiClient no_address = client_for("");
    // Set after construction, because an empty base URL passed in the options would be replaced by
    // the default.
    no_address.base_url = "";  // as with LANGFLOW_BASE_URL set but empty
    CO_EXPECT_FALSE(co_await no_address.health_check());
    // Both failed checks answer false instead of throwing, and each leaves one warning.
    EXPECT_EQ(logs.at(LogLevel::WARNING).size(), 2u);
    EXPECT_TRUE(logs.contains(LogLevel::WARNING, "Health check failed: "));
  });
}

// Every operation, successful or failing, at DEBUG: the key is sent but never logged.
TEST(LangflowApiClientSecrets, TheKeyNeverReachesALog) {
  // First, so that the manager's take-over of the root logger does not drop the handler below.
  utils::LoggerManager::instance();
  // Attached to the root logger rather than the client's own, so that lines passed up from other
  // loggers are searched for the key too.
  auto handler = std::make_shared<host::CapturingHandler>();
  host::Logger& root = host::root_logger();
  root.add_handler(handler);
  with_server([](FakeLangflowServer& server) -> host::Task<void> {
    LogCapture debug_on(CLIENT_LOGGER);
    LangflowApiClient client = client_for(server.base_url());
    co_await client.call_flow("hi");
    server.run_reply = {500, R"({"detail":"failed"})"};
    // Whether the call throws is checked in other tests; here the failure matters for the log
    // lines it produces.
    try {
      co_await client.call_flow("hi");
    } catch (const std::exception&) {
    }
    // The first line goes down the path that quotes a skipped line in a warning, the second ends
    // the stream normally.
    server.stream_lines = {"not json", FakeLangflowServer::end_line()};
    co_await net::testing::collect(client.stream_flow("hi"));
    server.flows_reply = {200, "not json"};
    try {
      co_await client.get_flows();
    } catch (const std::exception&) {
    }
    co_await client.health_check();
    // Without proof that the key was really sent, its absence from the logs would show nothing.
    EXPECT_EQ(net::find_header(server.requests.front().headers, "x-api-key"), KEY);
  });
  // Removed before the assertion below, which leaves the test on failure and would otherwise keep
  // the handler on the root logger for later tests.
  root.remove_handler(handler);
  // With no captured texts the loop below would pass without checking anything.
  ASSERT_FALSE(handler->texts().empty());
  for (const auto& text : handler->texts()) EXPECT_EQ(text.find(KEY), std::string::npos) << text;
}

}  // namespace
}  // namespace tavren_agents::clients::langflow
