/*
 * Exercises ClientSession end to end against a FastMCP server over in-process streams,
 * hand-written server coroutines, and write streams that push replies straight into the queue the
 * client reads. Each test body is a coroutine handed to run_async. The usual order is to start the
 * server task, enter the client, shake hands where the test needs it, send requests, exit the
 * client and only then await the server task, because closing the client's write stream is what
 * ends the server's read loop. Expected failures are captured with error_of as exception pointers
 * and checked by type and message, so a failing call does not end the test body.
 */
#include "platform/mcp/client_session.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "host/sync.hpp"
#include "platform/mcp/fast_mcp.hpp"
#include "platform/mcp/testing/async_test.hpp"
#include "platform/mcp/testing/tool_result_text.hpp"


namespace mcp {
namespace {

using testing::error_of;
using testing::is_error;
using testing::run_async;

// Builds the input schema the server checks tool arguments against. Leaving out `required` gives
// an empty list, so a call without arguments passes the check.
host::JsonObject object_schema(host::JsonObject properties, host::JsonArray required = {}) {
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

using testing::text_of;

// A FastMCP server and a client session joined by in-process streams.
struct Pair {
  // Declaration order matters: `client` is constructed from `streams`, so `streams` must come
  // before it. Members are destroyed in reverse, which drops the server handle first and the app
  // that its task runs on last.
  FastMCP app;
  MemoryStreams streams = create_memory_streams();
  ClientSession client;
  host::TaskHandle<void> server;

  explicit Pair(FastMCPOptions options = {}, ClientSessionOptions client_options = {})
      : app("test-server", std::move(options)), client(streams.client_read, streams.client_write, client_options) {}

  // Brings up the server task and the client's reader but does not shake hands, so each test calls
  // initialize() itself and can inspect the result. Tools and resources are registered on `app`
  // before this call.
  host::Task<void> start() {
    server = host::create_task(app.serve(streams.server_read, streams.server_write));
    co_await client.enter();
  }
  // The exit must come first: it closes the client's write stream, which lets serve() run out of
  // input and return. Awaiting the server before that would wait for a stream that nobody ends.
  // The await also surfaces an error the server task ended with.
  host::Task<void> stop() {
    co_await client.exit();
    co_await server.result();
  }
};

// Registers one tool per behaviour under test: a required string, an enum, a handler that throws
// and one that can be cancelled. `slow_cancelled` is shared with the handler of "slow", so a test
// that passes its own counter can see cancellations; the default counter is simply dropped.
void add_sample_tools(FastMCP& app, std::shared_ptr<int> slow_cancelled = std::make_shared<int>(0)) {
  app.tool("echo", "Echoes", object_schema({{"message", {{"type", "string"}}}}, {"message"}),
           [](host::JsonObject args) -> host::Task<CallToolResult> {
             co_return CallToolResult::text("Echo: " + std::string(args.at("message").as_string()));
           });
  app.tool("convert", "Converts", object_schema({{"unit", {{"type", "string"}, {"enum", {"C", "F"}}}}}, {"unit"}),
           [](host::JsonObject args) -> host::Task<CallToolResult> {
             co_return CallToolResult::text(std::string(args.at("unit").as_string()));
           });
  app.tool("fail", "Fails", object_schema({}), [](host::JsonObject) -> host::Task<CallToolResult> {
    throw host::RuntimeError("boom");
    // Never reached, but a co_return in the body is what makes this lambda a coroutine. Without it
    // the exception would leave the plain call that should produce the task, instead of being
    // raised when the task is awaited.
    co_return CallToolResult{};
  });
  app.tool("slow", "Sleeps", object_schema({{"seconds", {{"type", "number"}}}}),
           [slow_cancelled](host::JsonObject args) -> host::Task<CallToolResult> {
             try {
               co_await host::sleep(args.at("seconds").to_number<double>());
             } catch (const host::CancelledError&) {
               // Counts the cancellation and passes it on. Swallowing it would let the handler run
               // on to its "done" result as if the sleep had finished.
               ++*slow_cancelled;
               throw;
             }
             co_return CallToolResult::text("done");
           });
}

TEST(ClientSession, NegotiatesTheProtocolVersion) {
  struct Case {
    std::string requested;
    std::string expected;
  };
  // The first three revisions are ones the server speaks, so they come back unchanged. The last is
  // not, so the server answers 2025-06-18, which the client accepts: a differing answer is no
  // failure as long as the client supports it.
  for (const Case& c : {Case{"2025-06-18", "2025-06-18"}, Case{"2024-11-05", "2024-11-05"},
                        Case{"2025-03-26", "2025-03-26"}, Case{"1999-01-01", "2025-06-18"}}) {
    run_async([&]() -> host::Task<void> {
      ClientSessionOptions options;
      options.protocol_version = c.requested;
      Pair p({}, options);
      add_sample_tools(p.app);
      co_await p.start();
      InitializeResult r = co_await p.client.initialize();
      EXPECT_EQ(r.protocolVersion, c.expected) << c.requested;
      EXPECT_EQ(r.serverInfo.name, "test-server");
      // Only tools were registered, so the server announces tools and leaves resources out; the
      // resource test below checks the reverse.
      EXPECT_TRUE(r.capabilities.tools.has_value());
      EXPECT_FALSE(r.capabilities.resources.has_value());
      co_await p.stop();
    });
  }
}

// A scripted server that answers the handshake with whatever it is told to.
host::Task<void> scripted_server(std::shared_ptr<ReadStream> read, std::shared_ptr<WriteStream> write,
                                 std::function<std::vector<host::JsonObject>(const host::JsonObject&)> answer) {
  // An empty receive means the client closed its side, and that ends the server. `answer` may
  // return no reply, as for a notification, or several, which are sent in order.
  while (auto message = co_await read->receive())
    for (auto& reply : answer(*message)) co_await write->send(std::move(reply));
}

TEST(ClientSession, RefusesAVersionItDoesNotSpeakAndSendsNoInitializedNotification) {
  run_async([]() -> host::Task<void> {
    auto streams = create_memory_streams();
    // Written by the server's callback through a reference, which stays valid because this body
    // awaits the server task before it finishes.
    bool initialized_sent = false;
    auto server = host::create_task(scripted_server(streams.server_read, streams.server_write,
                                                    [&](const host::JsonObject& m) -> std::vector<host::JsonObject> {
      if (host::get_string(m, "method") == "notifications/initialized") initialized_sent = true;
      // A message without an id is a notification and must get no reply; it also has no id for the
      // line below to copy.
      if (!m.contains("id")) return {};
      return {make_response(m.at("id"), {{"protocolVersion", "2030-01-01"},
                                         {"capabilities", host::JsonObject{}},
                                         {"serverInfo", {{"name", "x"}, {"version", "1"}}}})};
    }));
    ClientSession client(streams.client_read, streams.client_write);
    co_await client.enter();
    std::string message;
    auto refused = co_await error_of(client.initialize());
    EXPECT_TRUE(is_error<host::RuntimeError>(refused, &message));
    EXPECT_EQ(message, "Unsupported protocol version from the server: 2030-01-01");
    // Gives the server task time to receive a notification that was wrongly sent. Checked at once,
    // the flag could be false merely because the message was still queued.
    co_await host::sleep(0.01);
    EXPECT_FALSE(initialized_sent);
    co_await client.exit();
    co_await server.result();
  });
}

TEST(ClientSession, ListingsFollowCursorsAcrossPages) {
  run_async([]() -> host::Task<void> {
    // With two entries a page, the five tools arrive as 2 + 2 + 1 and the three resources as 2 +
    // 1, so both listings have to follow at least one cursor.
    Pair p(FastMCPOptions{.page_size = 2});
    for (int i = 0; i < 5; ++i)
      p.app.tool("t" + std::to_string(i), "", object_schema({}),
                 [](host::JsonObject) -> host::Task<CallToolResult> { co_return CallToolResult{}; });
    for (int i = 0; i < 3; ++i)
      p.app.resource("mem://r" + std::to_string(i), "r", "", "text/plain",
                     []() -> host::Task<std::string> { co_return "x"; });
    co_await p.start();
    co_await p.client.initialize();
    auto tools = co_await p.client.list_tools();
    EXPECT_EQ(tools.tools.size(), 5u);
    EXPECT_EQ(tools.tools.back().name, "t4");
    auto resources = co_await p.client.list_resources();
    EXPECT_EQ(resources.resources.size(), 3u);
    co_await p.stop();
  });
}

TEST(ClientSession, ARepeatedCursorEndsTheListing) {
  run_async([]() -> host::Task<void> {
    auto streams = create_memory_streams();
    // Counts every message the server gets, not just listings. The test therefore skips the
    // handshake, whose messages would raise the count, and whose notification has no id to answer.
    int pages = 0;
    auto server = host::create_task(scripted_server(streams.server_read, streams.server_write,
                                                    [&](const host::JsonObject& m) -> std::vector<host::JsonObject> {
      ++pages;
      // Page 1 brings t1 and the cursor "same"; the client asks again with it and gets t2 with
      // "same" once more. Seeing the cursor repeat, it stops with two tools after two requests,
      // where following it further would never end.
      host::JsonObject tool{{"name", "t" + std::to_string(pages)}, {"inputSchema", {{"type", "object"}}}};
      return {make_response(m.at("id"), {{"tools", host::JsonArray{tool}}, {"nextCursor", "same"}})};
    }));
    ClientSession client(streams.client_read, streams.client_write);
    co_await client.enter();
    auto tools = co_await client.list_tools();
    EXPECT_EQ(tools.tools.size(), 2u);
    EXPECT_EQ(pages, 2);
    co_await client.exit();
    co_await server.result();
  });
}

TEST(ClientSession, ToolResultsAndErrors) {
  run_async([]() -> host::Task<void> {
    Pair p;
    add_sample_tools(p.app);
    co_await p.start();
    co_await p.client.initialize();

    host::JsonObject hi{{"message", "hi"}};
    auto ok = co_await p.client.call_tool("echo", hi);
    EXPECT_FALSE(ok.isError);
    EXPECT_EQ(text_of(ok), "Echo: hi");

    struct Case {
      std::string tool;
      host::JsonObject args;
      std::string text;
    };
    // The first three cases break the schema: a value outside the enum, a missing required field
    // and a wrong type. The fourth passes the check and throws in the handler. Either way the call
    // returns normally with isError set and the reason as text, rather than throwing.
    for (const Case& c : {Case{"convert", {{"unit", "K"}}, "Invalid arguments for tool convert: unit: 'K' is not one of ['C', 'F']"},
                          Case{"echo", {}, "Invalid arguments for tool echo: message: field required"},
                          Case{"echo", {{"message", 3}}, "Invalid arguments for tool echo: message: 3 is not of type string"},
                          Case{"fail", {}, "Error executing tool fail: boom"}}) {
      auto r = co_await p.client.call_tool(c.tool, c.args);
      EXPECT_TRUE(r.isError) << c.tool;
      EXPECT_EQ(text_of(r), c.text);
    }

    // An unknown tool, unlike a tool that fails, is a JSON-RPC error, so the call throws McpError
    // instead of returning a result with isError set.
    auto unknown = co_await error_of(p.client.call_tool("nope", {}));
    std::string message;
    EXPECT_TRUE(is_error<McpError>(unknown, &message));
    EXPECT_EQ(message, "Unknown tool: nope");
    co_await p.stop();
  });
}

// An error quotes a bounded part of what the client sent: a wrong argument of megabytes (or a
// tool name of them, or a list of countless wrong items) does not come back whole.
TEST(ClientSession, AnErrorQuotesABoundedPartOfABadArgument) {
  run_async([]() -> host::Task<void> {
    Pair p;
    add_sample_tools(p.app);
    p.app.tool("sum", "Adds", object_schema({{"terms", {{"type", "array"}, {"items", {{"type", "number"}}}}}}),
               [](host::JsonObject) -> host::Task<CallToolResult> { co_return CallToolResult::text("0"); });
    co_await p.start();
    co_await p.client.initialize();
    const std::string huge(1 << 20, 'x');
    struct Case {
      std::string tool;
      host::JsonObject args;
      std::string starts, ends;
    };
    // Each case makes a different part of the message large: a string value of 1,048,576
    // characters, an array of the wrong type, an array with 100000 wrong items, and the tool name
    // itself. For "sum" the message describes 10 items and sums up the rest, hence 100000 - 10 =
    // 99990 more.
    const std::vector<Case> cases{
        {"convert", {{"unit", huge}}, "Invalid arguments for tool convert: unit: 'xxxx", "is not one of ['C', 'F']"},
        {"echo", {{"message", host::JsonArray(100000, 1)}}, "Invalid arguments for tool echo: message: [1, 1, 1", "is not of type string"},
        {"sum", {{"terms", host::JsonArray(100000, "a")}}, "Invalid arguments for tool sum: terms.0: 'a' is not of type number", "; and 99990 more"},
        {huge, {}, "Unknown tool: xxxx", "xxx..."}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.starts);
      std::string text;
      // The oversized name matches no registered tool, so its text comes from the thrown McpError;
      // the other cases carry theirs in an error result.
      if (c.tool == huge) {
        auto error = co_await error_of(p.client.call_tool(c.tool, c.args));
        EXPECT_TRUE(is_error<McpError>(error, &text));
      } else {
        auto r = co_await p.client.call_tool(c.tool, c.args);
        EXPECT_TRUE(r.isError);
        text = text_of(r);
      }
      EXPECT_LT(text.size(), 2000u);
      EXPECT_EQ(text.substr(0, c.starts.size()), c.starts);
      // Prints at most the last 80 characters on failure. The std::min keeps the unsigned
      // subtraction from wrapping round when the text is shorter than that.
      EXPECT_TRUE(text.ends_with(c.ends)) << text.substr(text.size() - std::min<std::size_t>(text.size(), 80));
    }
    co_await p.stop();
  });
}

TEST(ClientSession, RepliesAreMatchedToTheirRequests) {
  run_async([]() -> host::Task<void> {
    Pair p;
    add_sample_tools(p.app);
    co_await p.start();
    co_await p.client.initialize();
    // The slow call goes first, so its reply arrives second. Results come in the order of the
    // calls, so handing replies out by arrival instead of by id would put "Echo: fast" in
    // results[0].
    std::vector<host::Task<CallToolResult>> calls;
    calls.push_back(p.client.call_tool("slow", {{"seconds", 0.05}}));
    calls.push_back(p.client.call_tool("echo", {{"message", "fast"}}));
    auto results = co_await host::gather(std::move(calls));
    EXPECT_EQ(text_of(results[0]), "done");
    EXPECT_EQ(text_of(results[1]), "Echo: fast");
    co_await p.stop();
  });
}

// A transport that answers each request inside its send, as a streamable-HTTP POST does: the
// reply is queued, with a notification before or after it, by the time send returns.
class AnsweringWriter final : public WriteStream {
 public:
  // `replies` is the same queue the client uses as its read stream, so a push here is a message
  // from the server.
  AnsweringWriter(std::shared_ptr<MessageQueue> replies, bool notify_first)
      : replies_(std::move(replies)), notify_first_(notify_first) {}
  host::Task<void> send(host::JsonObject message) override {
    // Notifications and replies from the client have nothing to be answered with, so they are
    // dropped.
    if (message_kind(message) != MessageKind::Request) co_return;
    host::JsonObject note = make_notification("notifications/message", host::JsonObject{{"data", "note"}});
    host::JsonObject reply = make_response(message.at("id"), CallToolResult::text("answer").to_json());
    // Exactly one of the two `note` pushes runs, so the moved-from message is never queued.
    if (notify_first_) replies_->push(std::move(note));
    replies_->push(std::move(reply));
    if (!notify_first_) replies_->push(std::move(note));
  }

 private:
  std::shared_ptr<MessageQueue> replies_;
  bool notify_first_;
};

// A reply already queued when the request is sent is taken in the order of the queue: a
// notification before it is handled before the call returns, one after it still arrives.
host::Task<void> call_answered_in_the_send(bool notify_first) {
  auto replies = std::make_shared<MessageQueue>();
  // The counter and the event are shared with the callback by value, so the callback's copies keep
  // them alive however long the session holds it.
  auto notes = std::make_shared<int>(0);
  auto noted = std::make_shared<host::AsyncEvent>();
  ClientSessionOptions options;
  options.on_notification = [notes, noted](const host::JsonObject&) {
    ++*notes;
    noted->set();
  };
  ClientSession client(replies, std::make_shared<AnsweringWriter>(replies, notify_first), options);
  co_await client.enter();
  host::JsonObject args;
  args["message"] = "x";
  auto result = co_await client.call_tool("echo", std::move(args));
  EXPECT_EQ(text_of(result), std::string("answer"));
  // Taken before the wait below, so it shows what had been handled when the call returned. With
  // the reply first, the note may or may not have been handled by then, so nothing is asserted for
  // that order.
  const int seen_at_return = *notes;
  if (notify_first) {
    EXPECT_EQ(seen_at_return, 1);
  }
  // When the note came first the event is already set and the wait ends at once. Otherwise this
  // waits for the reader to reach the note, with 5 seconds as the bound so that a lost one fails
  // the test instead of hanging it.
  co_await host::wait_for(noted->wait(), 5.0);
  EXPECT_EQ(*notes, 1);
  co_await client.exit();
}

TEST(ClientSession, RepliesQueuedDuringTheSendKeepTheirOrder) {
  for (const bool notify_first : {true, false}) {
    SCOPED_TRACE(notify_first ? "notification first" : "reply first");
    run_async([notify_first] { return call_answered_in_the_send(notify_first); });
  }
}

// A transport whose server answers each request with `frame` under the request's id (and a
// stray copy under an id nobody waits for first).
class MisframingWriter final : public WriteStream {
 public:
  MisframingWriter(std::shared_ptr<MessageQueue> replies, host::JsonObject frame)
      : replies_(std::move(replies)), frame_(std::move(frame)) {}
  host::Task<void> send(host::JsonObject message) override {
    if (message_kind(message) != MessageKind::Request) co_return;
    host::JsonObject stray = frame_;
    // Assumes the session's own ids stay clear of 999, which holds for the single request each
    // case sends. Being queued first, the stray is read before the real reply, so a session that
    // broke on it would never deliver the expected error.
    stray["id"] = 999;
    replies_->push(std::move(stray));
    host::JsonObject reply = frame_;
    // Only the id is filled in; whatever is wrong with the frame, such as the missing "jsonrpc",
    // reaches the client as it is.
    reply["id"] = message.at("id");
    replies_->push(std::move(reply));
  }

 private:
  std::shared_ptr<MessageQueue> replies_;
  host::JsonObject frame_;
};

// A reply that is not JSON-RPC 2.0 but answers a pending call fails that call at once with what
// was wrong, instead of leaving it to its time-out; one that answers no call is still ignored.
TEST(ClientSession, AReplyThatIsNotJsonRpcFailsTheCallItAnswersAtOnce) {
  struct Case {
    const char* label;
    host::JsonObject frame;
  };
  const host::JsonObject result{{"result", host::JsonObject{}}};
  auto with_version = [&](host::Json version) {
    host::JsonObject frame = result;
    frame["jsonrpc"] = std::move(version);
    return frame;
  };
  // The number 2.0 is refused because the version has to be the string "2.0". In the last case the
  // faulty framing takes precedence: the caller sees the message about "jsonrpc", not the server's
  // own code 1 and "x".
  const std::vector<Case> cases{{"no version", result},
                                {"version 1.0", with_version("1.0")},
                                {"version as a number", with_version(2.0)},
                                {"an error without version", host::JsonObject{{"error", host::JsonObject{{"code", 1}, {"message", "x"}}}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    run_async([&c]() -> host::Task<void> {
      auto replies = std::make_shared<MessageQueue>();
      ClientSession client(replies, std::make_shared<MisframingWriter>(replies, c.frame));
      co_await client.enter();
      const auto start = std::chrono::steady_clock::now();
      std::string message;
      // The 5 second bound is far above the 2 seconds allowed below, so a call that merely timed
      // out would fail on both the message and the elapsed time.
      auto error = co_await error_of(client.send_request("ping", std::nullopt, 5.0));
      EXPECT_TRUE(is_error<McpError>(error, &message));
      EXPECT_EQ(message, "Invalid reply from the server: not a JSON-RPC 2.0 message (\"jsonrpc\" must be \"2.0\")");
      EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
      // One malformed reply costs only the call it answers; the session itself stays open.
      EXPECT_FALSE(client.is_closed());
      co_await client.exit();
    });
  }
}

TEST(ClientSession, ATimedOutRequestFailsAndIsCancelledOnTheServer) {
  run_async([]() -> host::Task<void> {
    auto cancelled = std::make_shared<int>(0);
    Pair p;
    add_sample_tools(p.app, cancelled);
    co_await p.start();
    co_await p.client.initialize();
    std::string message;
    host::JsonObject long_sleep{{"seconds", 5.0}};
    // The bound of 0.05 seconds replaces the session default for this call alone and runs out long
    // before the 5 second sleep does.
    auto error = co_await error_of(p.client.call_tool("slow", long_sleep, 0.05));
    EXPECT_TRUE(is_error<McpError>(error, &message));
    EXPECT_EQ(message, "Timed out while waiting for response to tools/call. Waited 0.05 seconds.");
    // The caller gets its time-out without waiting for the server, so the cancellation needs a
    // moment to reach the handler, whose catch block raises the counter.
    co_await host::sleep(0.02);
    EXPECT_EQ(*cancelled, 1);
    // The session stays usable.
    host::JsonObject after_args{{"message", "after"}};
    auto after = co_await p.client.call_tool("echo", after_args);
    EXPECT_EQ(text_of(after), "Echo: after");
    co_await p.stop();
  });
}

TEST(ClientSession, TheEndOfTheServerStreamFailsWaitingAndLaterRequests) {
  run_async([]() -> host::Task<void> {
    auto streams = create_memory_streams();
    // Declared before the client because the notification callback holds a reference to it; being
    // destroyed after the client, it outlives the callback.
    std::vector<host::JsonObject> notifications;
    ClientSessionOptions options;
    options.on_notification = [&](const host::JsonObject& n) { notifications.push_back(n); };
    // Sends a notification and a ping of its own, then hangs up on the first request.
    auto server = host::create_task([](std::shared_ptr<ReadStream> read, std::shared_ptr<WriteStream> write) -> host::Task<void> {
      // The streams are passed as parameters so that the coroutine frame owns them. Captures would
      // live in the temporary lambda, which is gone at the end of this statement while the task
      // still runs.
      host::JsonObject level{{"level", "info"}};
      co_await write->send(make_notification("notifications/message", level));
      co_await write->send(make_request("srv-1", "ping"));
      while (auto m = co_await read->receive()) {
        // A message with a method is the client's request and triggers the hang-up without a
        // reply. One without is the client's answer to "srv-1".
        if (m->contains("method")) {
          write->close();
          co_return;
        }
        EXPECT_EQ(m->at("id"), host::Json("srv-1"));  // our ping was answered
      }
    }(streams.server_read, streams.server_write));
    ClientSession client(streams.client_read, streams.client_write, options);
    co_await client.enter();
    // Lets the notification and the server's ping be handled before the client sends its own
    // request, which makes the server close the stream.
    co_await host::sleep(0.01);
    auto first = co_await error_of(client.send_ping());
    // Rethrown by hand because the test needs the error code as well as the type. Another
    // exception type leaves this null, so the check after the handlers fails instead of the
    // exception escaping the test body.
    McpError* closed = nullptr;
    try {
      std::rethrow_exception(first);
    } catch (McpError& e) {
      closed = &e;
      EXPECT_EQ(e.code(), ErrorCode::CONNECTION_CLOSED);
    } catch (...) {
    }
    EXPECT_NE(closed, nullptr);
    EXPECT_TRUE(client.is_closed());
    // Sent after the stream has ended, so no reply could come; it must fail as well rather than
    // wait, since no time-out is set here.
    auto later = co_await error_of(client.send_ping());
    EXPECT_TRUE(is_error<McpError>(later));
    // The server's ping is a request, answered by the session itself, so only the one notification
    // reaches the callback.
    EXPECT_EQ(notifications.size(), 1u);
    co_await client.exit();
    co_await server.result();
  });
}

TEST(ClientSession, ResourcesAreReadAndMissingOnesAreErrors) {
  run_async([]() -> host::Task<void> {
    Pair p;
    p.app.resource("mem://greeting", "greeting", "A greeting", "text/plain",
                   []() -> host::Task<std::string> { co_return "hello"; });
    co_await p.start();
    auto init = co_await p.client.initialize();
    EXPECT_TRUE(init.capabilities.resources.has_value());
    EXPECT_FALSE(init.capabilities.tools.has_value());
    auto r = co_await p.client.read_resource("mem://greeting");
    // Both steps throw on a surprise: at() if there are no contents, std::get if the entry is not
    // text.
    EXPECT_EQ(std::get<TextResourceContents>(r.contents.at(0)).text, "hello");
    std::string message;
    // A missing resource is a JSON-RPC error like an unknown tool, so the call throws instead of
    // returning empty contents.
    auto missing = co_await error_of(p.client.read_resource("mem://none"));
    EXPECT_TRUE(is_error<McpError>(missing, &message));
    EXPECT_EQ(message, "Resource not found: mem://none");
    co_await p.stop();
  });
}

}  // namespace
}  // namespace mcp
