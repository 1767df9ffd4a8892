/*
 * Runs Mem0Memory against an HTTP server on loopback and checks three things: the requests that
 * arrive there, the values handed back and the exact log lines. The server's search reply and
 * status are set by a test before it calls the memory. The client set-up cases use no server; they
 * swap the maker functions returned by client_makers() and record what those are given.
 * Environment variables are set before a memory is built, because the constructor reads the key
 * and the base URL.
 */
#include "tavren_agents/memory/mem0_memory.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "host/errors.hpp"
#include "platform/mem0/memory.hpp"
#include "platform/minio/testing/threaded_server.hpp"
#include "tavren_agents/storage/testing/fixtures.hpp"

namespace tavren_agents::memory {
namespace {

using minio::testing::RequestLog;
using minio::testing::ThreadedServer;
using tavren_agents::testing::LogCapture;
using tavren_agents::testing::ScopedEnv;

// The logger the tests capture; a captured line is the level, a blank and the message.
constexpr const char* kLogger = "tavren_agents.memory.mem0_memory";

// The hosted service's two routes on loopback: search answers with a scripted reply (or fails
// with a status), add answers {"ok": true}.
struct FakeService {
  // The state is held by shared pointers because the handler keeps its own copies of them, so that
  // a request and the test work on the same objects.
  std::shared_ptr<RequestLog> searches = std::make_shared<RequestLog>();
  std::shared_ptr<RequestLog> adds = std::make_shared<RequestLog>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<host::Json> reply = std::make_shared<host::Json>(host::JsonArray{});
  std::shared_ptr<int> status = std::make_shared<int>(200);
  // Declared last, because routes() copies the pointers above and needs them initialised; for the
  // same reason the server is destroyed before this object's own pointers are.
  ThreadedServer server{routes()};

  std::vector<net::Route> routes() {
    // The captures live in the closure and not in the coroutine frame, so the handler held by the
    // routes must outlive each call to it.
    auto handler = [s = searches, a = adds, m = mutex, r = reply, st = status](net::ServerRequest& request)
        -> host::Task<net::ServerResponse> {
      // The lock covers the whole answer, so a change made by answer() or fail_with() falls
      // between two requests, never within one.
      std::lock_guard lock(*m);
      const bool search = request.path == "/v1/memories/search/";
      (search ? s : a)->add(request);
      // The request is logged before this check, so a refused request is recorded too. The status
      // applies to both routes.
      if (*st != 200) co_return net::ServerResponse::text("service failed", *st);
      co_return net::ServerResponse::json(search ? *r : host::Json(host::JsonObject{{"ok", true}}));
    };
    return {{"POST", "/v1/memories/search/", handler}, {"POST", "/v1/memories/", handler}};
  }
  // Sets the search reply for all later searches, until it is called again; the add route does not
  // use it.
  void answer(host::Json value) {
    std::lock_guard lock(*mutex);
    *reply = std::move(value);
  }
  // Any status but 200 makes both routes answer with an error text.
  void fail_with(int code) {
    std::lock_guard lock(*mutex);
    *status = code;
  }
};

class Mem0MemoryTest : public ::testing::Test {
 protected:
  // Must stay ahead of env, whose initialiser asks the running server for its base URL.
  FakeService service;
  ScopedEnv env{{"MEM0_API_KEY", "test-key"}, {"MEM0_BASE_URL", service.server.base_url()}};
};

// The static check and the constructor refuse the same three keys with the same error type but
// with different messages, so each text is compared in full.
TEST(Mem0MemoryKeys, BlankOrMissingKeysFailBothChecks) {
  for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>(""),
                                                std::optional<std::string>(" \t ")}) {
    ScopedEnv env{{"MEM0_API_KEY", key}};
    try {
      Mem0Memory::validate_env();
      // FAIL() returns from the test, so a missing exception ends it here and the remaining keys
      // are not tried.
      FAIL();
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), "MEM0_API_KEY is required but not set. Add it to your .env file and environment.");
    }
    try {
      Mem0Memory memory;
      FAIL();
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(),
                "MEM0_API_KEY is required for Mem0 cloud. Set it in the environment before initializing Mem0Memory.");
    }
  }
}

// What the two client kinds are given, and which of them work.
class Mem0ClientSetUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The makers are one shared object for the whole process. They are saved here and put back in
    // TearDown; without that, later tests would call lambdas holding a pointer to a destroyed
    // fixture.
    saved_ = Mem0Memory::client_makers();
    Mem0Memory::client_makers().hosted = [this](const std::string& key, const std::optional<std::string>& url)
        -> std::shared_ptr<mem0::MemoryService> {
      // Recorded ahead of the throw, so that a case with a refusing hosted client can still look
      // at the arguments.
      hosted_args_ = {key, url};
      if (!hosted_works_) throw host::ConnectionError("hosted refused");
      return std::make_shared<mem0::MemoryClient>(key);
    };
    Mem0Memory::client_makers().configured = [this](mem0::MemoryConfig config) -> std::shared_ptr<mem0::MemoryService> {
      // Copied before base_url is erased below, so the tests see the settings as they were passed
      // in.
      configured_settings_ = config.vector_store.config;
      EXPECT_EQ(config.vector_store.provider, "mem0");
      if (!configured_works_) throw host::ImportError("configuration module missing");
      config.vector_store.config.erase("base_url");  // the cases' URLs need not be usable
      return std::make_shared<mem0::Memory>(std::move(config));
    };
  }
  void TearDown() override { Mem0Memory::client_makers() = saved_; }

  Mem0Memory::ClientMakers saved_;
  bool hosted_works_ = true;
  bool configured_works_ = true;
  std::pair<std::string, std::optional<std::string>> hosted_args_;
  host::JsonObject configured_settings_;
};

// An empty base URL counts as unset, while one made of blanks is passed on unchanged, and the key
// keeps its blanks as well.
TEST_F(Mem0ClientSetUpTest, PassesTheKeyAsReadAndTheBaseUrlOnlyWhenSet) {
  struct Case {
    std::optional<std::string> base_url;
    std::optional<std::string> passed;
  } cases[] = {{std::nullopt, std::nullopt}, {"", std::nullopt}, {"  ", "  "}, {"http://m.local", "http://m.local"}};
  // With the hosted client refusing, each construction goes through both makers, and one pass
  // checks the arguments of each.
  hosted_works_ = false;
  for (const auto& c : cases) {
    ScopedEnv env{{"MEM0_API_KEY", " key "}, {"MEM0_BASE_URL", c.base_url}};
    Mem0Memory memory;
    EXPECT_EQ(hosted_args_.first, " key ");
    EXPECT_EQ(hosted_args_.second, c.passed);
    host::JsonObject expected{{"api_key", " key "}};
    // Without a URL the settings hold no base_url entry at all, rather than one set to null.
    if (c.passed) expected["base_url"] = *c.passed;
    EXPECT_EQ(configured_settings_, expected);
  }
}

// Three constructions in a row: the hosted client works, then just the configured memory, then
// neither. The flags are not reset in between, so the last one fails in both makers. The whole log
// is compared each time, which also shows that the key is written as ***.
TEST_F(Mem0ClientSetUpTest, FallsBackToTheConfiguredMemoryThenGivesUp) {
  ScopedEnv env{{"MEM0_API_KEY", "secret-key"}, {"MEM0_BASE_URL", std::nullopt}};
  LogCapture log(kLogger);
  Mem0Memory hosted;
  EXPECT_NE(dynamic_cast<mem0::MemoryClient*>(&hosted.client()), nullptr);
  EXPECT_EQ(hosted.memory_namespace(), std::nullopt);
  EXPECT_EQ(hosted.limit(), 5);
  EXPECT_EQ(hosted.max_chars(), 1500);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Mem0Memory: Initialized MemoryClient (cloud) with api_key=***"}));

  log.clear();
  hosted_works_ = false;
  Mem0Memory configured;
  EXPECT_NE(dynamic_cast<mem0::Memory*>(&configured.client()), nullptr);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"DEBUG Failed to initialize MemoryClient: hosted refused",
                                                   "INFO Mem0Memory: Initialized Memory (cloud) with api_key=***"}));

  log.clear();
  configured_works_ = false;
  try {
    Mem0Memory none;
    FAIL();
  } catch (const host::RuntimeError& e) {
    EXPECT_EQ(e.message(),
              "Failed to initialize Mem0 cloud client. Ensure 'mem0ai' SDK supports cloud configuration with api_key.");
    // The two maker errors are found in the DEBUG lines alone; the exception carries neither as
    // its cause.
    EXPECT_FALSE(e.cause());
  }
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"DEBUG Failed to initialize MemoryClient: hosted refused",
                                      "DEBUG Failed to initialize Memory with cloud config: configuration module missing"}));
}

// The constructor's limit of 4 is sent when the call gives none. An explicit 0 is sent as 0 and
// does not fall back to 4.
TEST_F(Mem0MemoryTest, SearchesWithTheKeyAndTheLimit) {
  Mem0Memory memory(std::nullopt, 4);
  service.answer(host::JsonObject{{"results", host::JsonArray{host::JsonObject{{"memory", "likes tea"}}}}});
  EXPECT_EQ(memory.search("drinks?", "alice"), (host::JsonArray{host::JsonObject{{"memory", "likes tea"}}}));
  memory.search("q", "bob", 2);
  memory.search("q", "bob", 0);

  const auto requests = service.searches->all();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("authorization"), "Token test-key");
  EXPECT_EQ(requests[0].json(), (host::Json(host::JsonObject{{"query", "drinks?"}, {"user_id", "alice"}, {"limit", 4}})));
  EXPECT_EQ(requests[1].json().at("limit"), 2);
  EXPECT_EQ(requests[2].json().at("limit"), 0);
}

// Three rounds of one search and one save make six requests. The client's port as the server sees
// it identifies the connection, so a single distinct port means that all six shared one.
TEST_F(Mem0MemoryTest, LaterCallsReuseTheConnectionOfEarlierOnes) {
  Mem0Memory memory;
  for (int i = 0; i < 3; ++i) {
    memory.search("q", "alice");
    memory.save_interaction("hi", "hello", "alice");
  }
  std::set<std::uint16_t> ports;
  for (const auto* log : {service.searches.get(), service.adds.get()})
    for (const auto& request : log->all()) ports.insert(request.remote_port);
  // Without this count, a single port could also come from requests that never arrived.
  EXPECT_EQ(service.searches->size() + service.adds->size(), 6u);
  EXPECT_EQ(ports.size(), 1u);
}

// The hits are taken from a bare list or from the list under "results"; any other reply tried here
// gives an empty result without an error.
TEST_F(Mem0MemoryTest, ReadsEitherReplyShape) {
  Mem0Memory memory;
  LogCapture log(kLogger);
  const host::JsonObject a{{"memory", "A"}}, b{{"text", "B"}}, c{{"id", 3}};
  struct Case {
    host::Json reply;
    host::JsonArray hits;
  } cases[] = {
      {host::JsonObject{{"results", host::JsonArray{a, b}}}, {a, b}},
      // A hit of the log preview (the first three) that is not a map fails the search; one after
      // them is handed on as it came.
      {host::JsonArray{a, "bare", b}, {}},
      {host::JsonArray{a, b, c, "fourth"}, {a, b, c, "fourth"}},
      {host::JsonArray{}, {}},
      {host::JsonObject{{"results", "not a list"}}, {}},
      {host::JsonObject{{"memories", host::JsonArray{a}}}, {}},
      {42, {}},
  };
  for (const auto& c : cases) {
    service.answer(c.reply);
    EXPECT_EQ(memory.search("q", "u"), c.hits) << c.reply;
  }
  const auto lines = log.lines();
  auto count = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
  // One such line for each of the seven cases, the failing one included.
  EXPECT_EQ(count("INFO Mem0Memory: Searching memories for user_id='u' with query='q' (limit=5)"), 7);
  // The preview stops after three hits, so "fourth" is counted but not shown. The third hit has
  // neither "memory" nor "text" and appears as the text of the whole map.
  EXPECT_EQ(count("INFO Mem0Memory: Retrieved 4 memories for user_id='u': ['A', 'B', \"{'id': 3}\"]"), 1);
  // Four cases come out empty without failing: one is logged as zero memories retrieved, the other
  // three as none retrieved.
  EXPECT_EQ(count("INFO Mem0Memory: Retrieved 0 memories for user_id='u': []"), 1);
  EXPECT_EQ(count("INFO Mem0Memory: No memories retrieved for user_id='u'"), 3);
  // The one failure is the list with "bare" in second place, inside the preview.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("DEBUG Mem0Memory.search ignored error: ", 0) == 0; }),
            1);
}

// The two saving calls return nothing, so their failures can be seen in the log alone.
TEST_F(Mem0MemoryTest, FailuresNeverReachTheCaller) {
  Mem0Memory memory;
  LogCapture log(kLogger);
  service.fail_with(500);
  EXPECT_TRUE(memory.search("q", "u").empty());
  memory.save_interaction("hello", "hi", "u");
  memory.add_message({"user", "x"});
  const auto lines = log.lines();
  auto has_line_starting = [&](const std::string& start) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  };
  // Just the start is compared, since the rest of the line is the text of the error.
  EXPECT_TRUE(has_line_starting("DEBUG Mem0Memory.search ignored error: "));
  EXPECT_TRUE(has_line_starting("DEBUG Mem0Memory.add_message ignored error: "));
  // The failed save is a debug line with its cause, and is not reported as done.
  bool warned = false;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("Successfully saved"), std::string::npos);
    if (line.rfind("DEBUG Mem0Memory.save_interaction ignored error: ", 0) == 0) {
      warned = true;
      EXPECT_NE(line.find("500"), std::string::npos) << line;
    }
    // Checked on every captured line, error texts included: the key must not get into the log.
    EXPECT_EQ(line.find("test-key"), std::string::npos);
  }
  EXPECT_TRUE(warned);
}

// The user text is 151 characters long: 150 times "u" and one two-byte character. The request
// carries the first 120, the INFO line the first 100 followed by "...", and the DEBUG line all of
// it. The short answer is left as it is in all three places.
TEST_F(Mem0MemoryTest, SavesATurnCutToMaxChars) {
  Mem0Memory memory(std::nullopt, 5, 120);
  LogCapture log(kLogger);
  const std::string user_text = std::string(150, 'u') + "\xC3\xA9";
  memory.save_interaction(user_text, "short answer", "alice");
  memory.add_message({"system", "note"});

  const auto adds = service.adds->all();
  ASSERT_EQ(adds.size(), 2u);
  // The whole body is compared, so an additional field in the request would fail the test.
  EXPECT_EQ(adds[0].json(),
            (host::Json(host::JsonObject{{"messages", host::JsonArray{host::JsonObject{{"role", "user"},
                                                                                       {"content", std::string(120, 'u')}},
                                                                      host::JsonObject{{"role", "assistant"},
                                                                                       {"content", "short answer"}}}},
                                         {"user_id", "alice"}})));
  EXPECT_EQ(adds[1].json(),
            (host::Json(host::JsonObject{
                {"messages", host::JsonArray{host::JsonObject{{"role", "system"}, {"content", "note"}}}},
                {"user_id", "default"}})));

  const auto lines = log.lines();
  // All three lines belong to save_interaction; a successful add_message writes none to this
  // logger.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "INFO Mem0Memory: Saving interaction for user_id='alice' - User: '" + std::string(100, 'u') +
                          "...' AI: 'short answer'");
  EXPECT_EQ(lines[1], "DEBUG Mem0Memory: Full interaction for user_id='alice' - User: '" + user_text +
                          "' AI: 'short answer'");
  EXPECT_EQ(lines[2], "INFO Mem0Memory: Successfully saved interaction for user_id='alice'");
}

TEST_F(Mem0MemoryTest, KeepsNoChatHistory) {
  Mem0Memory memory;
  memory.save_interaction("a", "b", "u");
  const MessageList first = memory.get_messages();
  EXPECT_TRUE(first->empty());
  // Compares the pointers, not the contents. The first list is still held here, so a new one
  // cannot turn up at the same address.
  EXPECT_NE(first, memory.get_messages());
  try {
    memory.clear();
    FAIL();
  } catch (const host::NotImplementedError& e) {
    EXPECT_EQ(e.message(),
              "clear() is not implemented for Mem0Memory. Use mem0's native delete methods if memory clearing is "
              "needed.");
  }
}

// A map is rendered by the first of "memory", "text" and "content" that is not empty, null or
// zero, and as a whole if there is none. Hits that are not maps are rendered as they are. A
// negative max_items leaves out that many from the end: -1 turns a, b, c into a and b. With
// nothing left to render, the tags are left out too.
TEST_F(Mem0MemoryTest, FormatsHitsAsABlock) {
  Mem0Memory memory;
  const std::string open = "<RELEVANT_MEMORY>\n", close = "\n</RELEVANT_MEMORY>\n\n";
  struct Case {
    host::JsonArray hits;
    std::int64_t max_items;
    std::string block;
  } cases[] = {
      {{host::JsonObject{{"memory", "A"}}, host::JsonObject{{"memory", "B"}}}, 8, open + "- A\n- B" + close},
      {{host::JsonObject{{"memory", ""}, {"text", "T"}}}, 8, open + "- T" + close},
      {{host::JsonObject{{"memory", nullptr}, {"text", host::JsonArray{}}, {"content", 0}, {"id", 1}}}, 8,
       open + "- {'memory': None, 'text': [], 'content': 0, 'id': 1}" + close},
      {{host::JsonObject{{"content", host::JsonArray{1, "x"}}}, "bare text", 7}, 8,
       open + "- [1, 'x']\n- bare text\n- 7" + close},
      {{"a", "b", "c"}, -1, open + "- a\n- b" + close},
      {{"a"}, 0, ""},
      {{}, 8, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(memory.format_hits(c.hits, c.max_items), c.block) << c.hits;

  host::JsonArray many;
  for (int i = 0; i < 10; ++i) many.push_back(host::JsonObject{{"memory", "m" + std::to_string(i)}});
  // Started after the table above, so it holds the lines of the two calls below and no others.
  LogCapture log(kLogger);
  const std::string block = memory.format_hits(many);
  // The default keeps 8 of the 10 hits: one line break after the opening tag, seven between the
  // items and three around the closing tag make 11.
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 11);
  EXPECT_NE(block.find("- m7\n</RELEVANT_MEMORY>"), std::string::npos);
  memory.format_hits({});
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("INFO Mem0Memory: Formatted 8 memories for prompt: <RELEVANT_MEMORY>\n- m0", 0), 0u);
  // The logged block ends at the closing tag, without the two line breaks that follow it in the
  // returned text.
  EXPECT_EQ(lines[0].substr(lines[0].size() - 18), "</RELEVANT_MEMORY>");
  EXPECT_EQ(lines[1], "INFO Mem0Memory: No memories to format for prompt");
}

}  // namespace
}  // namespace tavren_agents::memory
